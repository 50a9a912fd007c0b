// Version binding, the framework's side of a driver binding itself: WdfVersionBind checks the version the driver
// asks for and hands it the framework's function table and its globals, WdfVersionBindClass the class extension's
// table; the unbind services take them back. (Loading the image and running its entry is sim/loader's job.)
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <memory>
#include <string>

#include "sim/framework/framework.h"
#include "sim/platform.h"

namespace {

bool same_text(PCWSTR text, const char16_t* expected) {
  return text != nullptr && std::u16string_view(text) == std::u16string_view(expected);
}

std::unique_ptr<WDF_DRIVER_GLOBALS> bound_globals;
// The registry path the driver bound with: the library finds the client by it again at unbind.
std::u16string bound_path;

std::u16string text_of(PCUNICODE_STRING string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

}  // namespace

extern "C" {

NTSTATUS NTAPI WdfVersionBind(PDRIVER_OBJECT, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                              PWDF_DRIVER_GLOBALS* Globals) {
  sim::Platform& platform = sim::Platform::current();
  auto lock = platform.scheduler().lock();
  if (BindInfo == nullptr || Globals == nullptr || BindInfo->Size != sizeof(WDF_BIND_INFO) ||
      BindInfo->FuncTable == nullptr) {
    platform.report("loader.bind_info", "WdfVersionBind with a malformed bind record");
    return STATUS_INVALID_PARAMETER;
  }
  // The loader finds the library by its name and major version; there is no other library here.
  if (!same_text(BindInfo->Component, u"KmdfLibrary") || BindInfo->Version.Major != 1) {
    platform.report("loader.bind_version",
                    fmt::format("the driver asks for {} {}.{}, this framework is KmdfLibrary 1.15",
                                BindInfo->Component ? sim::narrow(BindInfo->Component) : "?", BindInfo->Version.Major,
                                BindInfo->Version.Minor));
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // The library refuses a driver built for a later minor version than its own (the driver may use services or
  // contracts it lacks) and binds one built for an earlier minor version.
  if (BindInfo->Version.Minor > 15) {
    platform.report("loader.bind_version",
                    fmt::format("the driver was built for KmdfLibrary 1.{}, later than this framework's 1.15",
                                BindInfo->Version.Minor));
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // As the framework's library registers a client: a table longer than its own is refused, and a shorter one
  // must have the length of a released version's table exactly.
  if (BindInfo->FuncCount > sim::kFrameworkTableLength) {
    platform.report("loader.bind_functions",
                    fmt::format("the driver's function table has {} entries, the framework's (1.15) {}",
                                BindInfo->FuncCount, sim::kFrameworkTableLength));
    return STATUS_INVALID_PARAMETER;
  }
  if (!sim::released_table_length(BindInfo->FuncCount)) {
    platform.report("loader.bind_functions",
                    fmt::format("the driver's function table has {} entries, which is no released framework "
                                "version's table length ({})",
                                BindInfo->FuncCount, fmt::join(sim::kReleasedTableLengths, ", ")));
    return STATUS_INVALID_PARAMETER;
  }
  bound_globals = std::make_unique<WDF_DRIVER_GLOBALS>();
  bound_path = text_of(RegistryPath);
  const WDF_FUNCTIONS& table = sim::Framework::function_table();
  if (BindInfo->FuncCount == sim::kFrameworkTableLength) {
    // From 1.15 on, FuncTable is the address of the driver's table pointer, pointed at the framework's table.
    auto** pointer = static_cast<const WDF_FUNCTIONS**>(static_cast<void*>(BindInfo->FuncTable));
    *pointer = &table;
    platform.framework().bindings().function_table = pointer;
    platform.framework().bindings().copied_table = nullptr;
    platform.framework().bindings().copied_entries = 0;
  } else {
    // An older version's driver: its table is copied, as many entries as it has.
    std::memcpy(BindInfo->FuncTable, &table, BindInfo->FuncCount * sizeof(WDFFUNC));
    platform.framework().bindings().function_table = nullptr;
    platform.framework().bindings().copied_table = BindInfo->FuncTable;
    platform.framework().bindings().copied_entries = BindInfo->FuncCount;
  }
  *Globals = bound_globals.get();
  platform.framework().bindings().framework_bound = true;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals) {
  sim::Platform& platform = sim::Platform::current();
  auto lock = platform.scheduler().lock();
  if (BindInfo == nullptr || Globals == nullptr || Globals != bound_globals.get()) {
    platform.report("loader.unbind", "WdfVersionUnbind of a driver that is not bound");
    return STATUS_INVALID_PARAMETER;
  }
  // The class extensions bound through the framework go first.
  if (platform.framework().bindings().class_bound) {
    platform.report("loader.unbind_order", "WdfVersionUnbind while the class extension is still bound to the driver");
  }
  if (text_of(RegistryPath) != bound_path) {
    platform.report("loader.unbind_path",
                    fmt::format("WdfVersionUnbind with the registry path \"{}\", bound with \"{}\" (a string that "
                                "was the I/O manager's, not the stub's own copy?)",
                                sim::narrow(text_of(RegistryPath)), sim::narrow(bound_path)));
  }
  if (BindInfo->FuncCount == sim::kFrameworkTableLength) {
    *static_cast<const WDF_FUNCTIONS**>(static_cast<void*>(BindInfo->FuncTable)) = nullptr;
  } else {
    std::memset(BindInfo->FuncTable, 0, BindInfo->FuncCount * sizeof(WDFFUNC));
  }
  bound_globals.reset();
  platform.framework().bindings().framework_bound = false;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfVersionBindClass(PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS Globals,
                                   PWDF_CLASS_BIND_INFO ClassBindInfo) {
  sim::Platform& platform = sim::Platform::current();
  auto lock = platform.scheduler().lock();
  if (BindInfo == nullptr || Globals == nullptr || Globals != bound_globals.get() || ClassBindInfo == nullptr ||
      ClassBindInfo->Size != sizeof(WDF_CLASS_BIND_INFO) || ClassBindInfo->FunctionTable == nullptr) {
    platform.report("loader.class_bind_info", "WdfVersionBindClass with a malformed record or an unbound driver");
    return STATUS_INVALID_PARAMETER;
  }
  if (!same_text(ClassBindInfo->ClassName, u"SensorsClx") || ClassBindInfo->Version.Major != 1 ||
      ClassBindInfo->Version.Minor != 0) {
    platform.report("loader.class_version", "the driver asks for a class extension other than SensorsClx 1.0");
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (ClassBindInfo->FunctionTableCount != SENSOR_CLX_FUNCTION_COUNT) {
    platform.report("loader.class_functions",
                    fmt::format("the driver expects {} class functions, SensorsClx has {}",
                                ClassBindInfo->FunctionTableCount, SENSOR_CLX_FUNCTION_COUNT));
    return STATUS_INVALID_PARAMETER;
  }
  *static_cast<SENSOR_CLX_FUNCTIONS*>(ClassBindInfo->FunctionTable) = platform.class_extension();
  platform.framework().bindings().class_table = static_cast<SENSOR_CLX_FUNCTIONS*>(ClassBindInfo->FunctionTable);
  platform.framework().bindings().class_bound = true;
  return STATUS_SUCCESS;
}

VOID NTAPI WdfVersionUnbindClass(PWDF_BIND_INFO, PWDF_DRIVER_GLOBALS, PWDF_CLASS_BIND_INFO ClassBindInfo) {
  sim::Platform& platform = sim::Platform::current();
  auto lock = platform.scheduler().lock();
  if (ClassBindInfo != nullptr && ClassBindInfo->FunctionTable != nullptr) {
    *static_cast<SENSOR_CLX_FUNCTIONS*>(ClassBindInfo->FunctionTable) = SENSOR_CLX_FUNCTIONS{};
  }
  platform.framework().bindings().class_bound = false;
}

}  // extern "C"
