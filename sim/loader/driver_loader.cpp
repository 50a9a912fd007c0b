/*
 * Brings a driver image into the simulation, runs its entry on a simulated thread and later takes
 * it out again. The shared-object, PE32 and linked-in load paths fill driver_object_ and meet in
 * start(). A failed entry and an unload both go through check_unbound() and then close_image(), in
 * that order because the tables being checked lie in the image. state_ gates the calls: loading
 * needs empty, unloading needs loaded, and an entry that does not return leaves stranded, which
 * permits neither. The platform lock is taken around scheduler and framework checks, but not while
 * driver code runs.
 */
#include "sim/loader/driver_loader.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/wdf.h"
#include "sim/framework/framework.h"
#include "sim/loader/pe_debug_info.h"
#include "sim/loader/pe_image.h"
#include "sim/platform.h"
#include "sim/verifier/call_site_lookup.h"

namespace sim {

namespace {

// A function pointer does not convert to a data pointer implicitly, so the table goes through this
// cast. PsThreadType is a variable, and its plain address is enough.
template <typename Function>
const void* address_of(Function* function) {
  return reinterpret_cast<const void*>(function);
}

// Every service and exported variable of platform/kernel.h, and the framework loader's bind services of platform/wdf.h.
const KernelExport kKernelExports[] = {
    {"KeInitializeEvent", address_of(&KeInitializeEvent)},
    {"KeSetEvent", address_of(&KeSetEvent)},
    {"KeResetEvent", address_of(&KeResetEvent)},
    {"KeWaitForSingleObject", address_of(&KeWaitForSingleObject)},
    {"KeWaitForMultipleObjects", address_of(&KeWaitForMultipleObjects)},
    {"KeDelayExecutionThread", address_of(&KeDelayExecutionThread)},
    {"KeQueryInterruptTime", address_of(&KeQueryInterruptTime)},
    {"ExSetTimerResolution", address_of(&ExSetTimerResolution)},
    {"KeSaveFloatingPointState", address_of(&KeSaveFloatingPointState)},
    {"KeRestoreFloatingPointState", address_of(&KeRestoreFloatingPointState)},
    {"ExAllocatePoolWithTag", address_of(&ExAllocatePoolWithTag)},
    {"ExFreePoolWithTag", address_of(&ExFreePoolWithTag)},
    {"PsCreateSystemThread", address_of(&PsCreateSystemThread)},
    {"ObReferenceObjectByHandle", address_of(&ObReferenceObjectByHandle)},
    {"ObfDereferenceObject", address_of(&ObfDereferenceObject)},
    {"PsThreadType", &PsThreadType},
    {"ZwClose", address_of(&ZwClose)},
    {"ZwWaitForSingleObject", address_of(&ZwWaitForSingleObject)},
    {"RtlInitAnsiString", address_of(&RtlInitAnsiString)},
    {"RtlInitUnicodeString", address_of(&RtlInitUnicodeString)},
    {"RtlAnsiStringToUnicodeString", address_of(&RtlAnsiStringToUnicodeString)},
    {"RtlUnicodeStringToInteger", address_of(&RtlUnicodeStringToInteger)},
    {"RtlStringCchPrintfW", address_of(&RtlStringCchPrintfW)},
    {"RtlUnicodeStringPrintf", address_of(&RtlUnicodeStringPrintf)},
    {"vDbgPrintEx", address_of(&vDbgPrintEx)},
    {"WdfVersionBind", address_of(&WdfVersionBind)},
    {"WdfVersionUnbind", address_of(&WdfVersionUnbind)},
    {"WdfVersionBindClass", address_of(&WdfVersionBindClass)},
    {"WdfVersionUnbindClass", address_of(&WdfVersionUnbindClass)},
};

// The string borrows the buffer of text, so text must outlive it and must not be reallocated.
// Lengths count bytes without a terminator: the 14 characters of kDriverObjectName give Length 28,
// and MaximumLength says the same, leaving no room to append.
void set_counted(UNICODE_STRING& string, std::u16string& text) {
  string.Buffer = text.data();
  string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  string.MaximumLength = string.Length;
}

// Bytes from an image's base to the end of its last loaded segment; 0 when no loaded image starts there.
ULONG mapped_size(const void* base) {
  struct Search {
    const void* base;
    ULONG size;
  } search{base, 0};
  // The callback's return value steers the walk: 0 goes on to the next image, 1 stops at the
  // match. Segment addresses are relative to the image's base, so the highest end is the size:
  // segments at 0 with 0x1000 bytes and at 0x2e00 with 0x300 bytes give 0x3100.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* found = static_cast<Search*>(data);
        if (reinterpret_cast<const void*>(info->dlpi_addr) != found->base) return 0;
        for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
          const ElfW(Phdr)& header = info->dlpi_phdr[index];
          if (header.p_type == PT_LOAD) {
            // p_memsz rather than p_filesz, so that zero-initialized data beyond the file's bytes
            // is counted too.
            found->size = std::max(found->size, static_cast<ULONG>(header.p_vaddr + header.p_memsz));
          }
        }
        return 1;
      },
      &search);
  return search.size;
}

// The module a PE image imports a service of the simulation from: the framework loader's bind services come
// from wdfldr.sys, everything else from the kernel.
std::string_view export_module(std::string_view name) {
  return name.starts_with("WdfVersion") ? "wdfldr.sys" : "ntoskrnl.exe";
}

// A COFF symbol as the debug information names the function: the i386 leading underscore and a stdcall name's
// "@bytes" gone, a C++ name demangled to its unqualified name without parameters.
[[maybe_unused]] std::string readable_name(const std::string& symbol) {
  // Plain names are finished after these two cuts: "_FxDriverEntry@8" becomes "FxDriverEntry". A
  // C++ name has one more underscore in COFF, so "__ZN1a1fEi" arrives at the next test as
  // "_ZN1a1fEi", demangles to "a::f(int)" and ends as "f".
  std::string name = symbol.starts_with('_') ? symbol.substr(1) : symbol;
  if (auto at = name.rfind('@'); at != std::string::npos && at > 0) name.resize(at);
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  // A name the demangler rejects is still useful in a report, so it is returned in its mangled
  // form.
  if (status != 0 || demangled == nullptr) return name;
  std::string text = demangled.get();
  const std::string anonymous = "(anonymous namespace)::";
  // This has to come before the cut at the first parenthesis: "(anonymous namespace)::f(int)"
  // would otherwise be cut down to nothing.
  for (auto at = text.find(anonymous); at != std::string::npos; at = text.find(anonymous))
    text.erase(at, anonymous.size());
  // The parameters go before the scope does, since they may hold "::" themselves: in "a::f(b::C)"
  // the last "::" belongs to the parameter.
  text = text.substr(0, text.find('('));
  if (auto scope = text.rfind("::"); scope != std::string::npos) text = text.substr(scope + 2);
  return text;
}

// Compares without regard to ASCII case, so "NTOSKRNL.EXE" matches "ntoskrnl.exe". The sizes are
// compared first because std::equal reads as many characters from b as a has. The casts keep
// negative char values away from std::tolower, for which they are undefined.
bool same_module(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The import resolver handed to PeImage::load(). Module and name must both match, the name with
// its case: "WdfVersionBind" is found under wdfldr.sys but gives null under ntoskrnl.exe.
const void* resolve_export(std::string_view module, std::string_view name) {
  for (const KernelExport& service : kKernelExports) {
    if (service.name == name && same_module(module, export_module(service.name))) return service.address;
  }
  return nullptr;
}

// dlerror() clears the message it returns, so a second call for the same failure yields null;
// building a string from null would be undefined.
std::string dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

// The span refers to a static array, so it stays valid for the life of the program.
std::span<const KernelExport> kernel_exports() {
  return kKernelExports;
}

// Walks the section headers for dynamic symbol tables and sorts their names into exports and
// imports, without mapping the image or running its code. A header or symbol that lies beyond the
// end of the file ends the walk at that point, and the names gathered before it are kept.
ImageSymbols read_image_symbols(const std::filesystem::path& path) {
  ImageSymbols result;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    result.error = fmt::format("cannot open {}", path.string());
    return result;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Copies a structure out of the file if it fits completely. The offset is compared first so that
  // the subtraction cannot wrap, and memcpy is used because file offsets need not be aligned for
  // the type.
  auto read = [&](std::uint64_t offset, auto& value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(value)) return false;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return true;
  };
  ElfW(Ehdr) header;
  if (!read(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    result.error = fmt::format("{} is not an ELF image", path.string());
    return result;
  }
  // The ElfW structures have this program's word size; the fields of the other class lie at other
  // offsets and would be misread.
  if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
    result.error = fmt::format("{} is built for another word size than this program", path.string());
    return result;
  }
  bool found = false;
  for (std::uint64_t index = 0; index < header.e_shnum; ++index) {
    ElfW(Shdr) section;
    ElfW(Shdr) strings;
    if (!read(header.e_shoff + index * header.e_shentsize, section)) break;
    // The entry size is a divisor below, so a table that states zero is skipped.
    if (section.sh_type != SHT_DYNSYM || section.sh_entsize == 0) continue;
    // For a symbol table, sh_link is the section index of the string table that holds its names.
    if (!read(header.e_shoff + std::uint64_t{section.sh_link} * header.e_shentsize, strings)) break;
    found = true;
    // Entry 0 is the reserved null symbol. A table of 96 bytes with 16-byte entries has six, of
    // which 1 to 5 are visited.
    for (std::uint64_t entry = 1; entry < section.sh_size / section.sh_entsize; ++entry) {
      ElfW(Sym) symbol;
      if (!read(section.sh_offset + entry * section.sh_entsize, symbol)) break;
      std::uint64_t name_at = std::uint64_t{strings.sh_offset} + symbol.st_name;
      if (symbol.st_name == 0 || name_at >= bytes.size()) continue;
      // The length is bounded by the end of the file, so a name without a terminator does not run
      // past the buffer.
      std::string name(bytes.data() + name_at, strnlen(bytes.data() + name_at, bytes.size() - name_at));
      const unsigned binding = ELF32_ST_BIND(symbol.st_info);  // the same in both classes
      if (symbol.st_shndx == SHN_UNDEF) {
        // A weak undefined symbol may stay unresolved without failing the load, so it does not
        // count as an import.
        if (binding == STB_GLOBAL) result.imports.push_back(std::move(name));
      } else if ((binding == STB_GLOBAL || binding == STB_WEAK) &&
                 ELF32_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT) {
        result.exports.push_back(std::move(name));
      }
    }
  }
  if (!found) result.error = fmt::format("{} has no dynamic symbol table", path.string());
  return result;
}

// registry_path_ points into registry_path_text_, which therefore must not change afterwards. The
// driver name is attached in start() instead, since each load resets driver_object_ and its
// DriverName with it.
DriverLoader::DriverLoader(Platform& platform, std::u16string registry_path)
    : platform_(platform), registry_path_text_(std::move(registry_path)), driver_name_text_(kDriverObjectName) {
  set_counted(registry_path_, registry_path_text_);
}

// Closes what is still open without calling DriverUnload. When the entry is stranded or a thread
// is live, the dlopen handle is simply left open and the PE image is given up without being
// destroyed.
DriverLoader::~DriverLoader() {
  if (handle_ == nullptr && pe_image_ == nullptr) return;
  auto lock = platform_.scheduler().lock();
  if (state_ == State::stranded || !platform_.scheduler().live_threads(true).empty()) {
    (void)pe_image_.release();  // a thread may still be inside its code: it stays mapped
    return;
  }
  // dlclose() runs the image's own finalizers, so the lock is released before it.
  lock.unlock();
  if (handle_ != nullptr) dlclose(handle_);
  if (pe_image_ != nullptr) {
    pe_image_.reset();
    // The callback installed by load_pe() holds a raw pointer to the image, so it is withdrawn
    // along with it.
    set_foreign_image(nullptr, 0, {});
  }
  forget_call_sites();
}

// Takes a PE file over to load_pe(); anything else goes to the dynamic linker. Until handle_ is
// set, a failure closes the handle here and leaves the loader empty; after that, closing is up to
// close_image() or the destructor.
LoadResult DriverLoader::load_shared(const std::filesystem::path& path) {
  if (state_ != State::empty) return LoadResult{STATUS_UNSUCCESSFUL, "a driver image is already loaded"};
  if (!std::filesystem::exists(path)) {
    return LoadResult{STATUS_UNSUCCESSFUL, fmt::format("the driver image {} does not exist", path.string())};
  }
  if (is_pe_file(path)) return load_pe(path);
  // Drops an older message, so that the text reported below belongs to this dlopen().
  dlerror();
  // RTLD_NOW makes a missing kernel service fail here, with its name in the error, rather than at
  // the driver's first call to it. RTLD_LOCAL keeps the image's symbols out of the lookup for
  // images loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  forget_call_sites();  // another image's code may have been mapped at these addresses
  if (handle == nullptr) {
    return LoadResult{STATUS_UNSUCCESSFUL,
                      fmt::format("cannot load the driver image {}: {}", path.string(), dl_error())};
  }
  void* symbol = dlsym(handle, kImageEntryName);
  if (symbol == nullptr) {
    dlclose(handle);
    return LoadResult{STATUS_UNSUCCESSFUL,
                      fmt::format("the driver image {} has no entry point \"{}\"", path.string(), kImageEntryName)};
  }
  handle_ = handle;
  image_name_ = path.string();
  auto entry = reinterpret_cast<DriverEntryFunction>(symbol);
  Dl_info info{};
  driver_object_ = DRIVER_OBJECT{};
  // If dladdr() cannot tell the image's base, the entry's address stands in for it.
  driver_object_.DriverStart = dladdr(symbol, &info) != 0 ? info.dli_fbase : symbol;
  driver_object_.DriverSize = mapped_size(driver_object_.DriverStart);
  return start(entry);
}

// Checks the state itself because it can be called directly as well as through load_shared(). In a
// build for another processor the image is still parsed, so a malformed file gets its own error;
// the local pointer then frees it on return.
LoadResult DriverLoader::load_pe(const std::filesystem::path& path) {
  if (state_ != State::empty) return LoadResult{STATUS_UNSUCCESSFUL, "a driver image is already loaded"};
  std::ifstream file(path, std::ios::binary);
  if (!file) return LoadResult{STATUS_UNSUCCESSFUL, fmt::format("cannot open the driver image {}", path.string())};
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string error;
  std::unique_ptr<PeImage> image = PeImage::load(bytes, path.string(), resolve_export, error);
  if (image == nullptr) {
    return LoadResult{STATUS_UNSUCCESSFUL, fmt::format("cannot load the driver image {}", error)};
  }
#if defined(__i386__)
  // The raw pointer stays valid when ownership moves to pe_image_ below, as moving a unique_ptr
  // leaves the object where it is.
  const PeImage* mapped = image.get();
  // The image's calls are named by function and file:line from its own DWARF, as the shared object's are; in an
  // image without it (stripped), by function and offset from its COFF symbol table.
  std::shared_ptr<const PeDebugInfo> debug = PeDebugInfo::open(bytes, mapped->layout());
  set_foreign_image(mapped->base(), mapped->size(),
                    [mapped, debug](const void* address, std::string& function, std::string& file_name, int& line) {
                      // Both lookups start from this address: with the image at 0x400000, a call
                      // at 0x401234 has rva 0x1234.
                      const auto rva = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                                                  reinterpret_cast<std::uintptr_t>(mapped->base()));
                      if (debug != nullptr && debug->describe(rva, function, file_name, line)) return true;
                      std::uint32_t offset = 0;
                      const PeSymbol* symbol = mapped->function_at(address, offset);
                      if (symbol == nullptr) return false;
                      // The COFF table knows no source lines, so the offset goes into the name, as
                      // in "f+0x12", and file and line are cleared lest the caller's old values
                      // look like a result.
                      function = fmt::format("{}+{:#x}", readable_name(symbol->name), offset);
                      file_name.clear();
                      line = 0;
                      return true;
                    });
  pe_image_ = std::move(image);
  image_name_ = path.string();
  driver_object_ = DRIVER_OBJECT{};
  driver_object_.DriverStart = pe_image_->base();
  driver_object_.DriverSize = pe_image_->size();
  return start(reinterpret_cast<DriverEntryFunction>(pe_image_->entry()));
#else
  return LoadResult{STATUS_UNSUCCESSFUL, fmt::format("the driver image {} is i386 code (PE32); it runs only in the "
                                                     "32-bit build",
                                                     path.string())};
#endif
}

// No file is opened, so handle_ and pe_image_ stay null and close_image() has just the state to
// reset. DriverSize stays 0, the extent of the linked code being unknown here.
LoadResult DriverLoader::load_static(DriverEntryFunction entry) {
  if (state_ != State::empty) return LoadResult{STATUS_UNSUCCESSFUL, "a driver image is already loaded"};
  if (entry == nullptr) return LoadResult{STATUS_UNSUCCESSFUL, "the linked driver image has no entry point"};
  image_name_ = "the linked driver image";
  driver_object_ = DRIVER_OBJECT{};
  driver_object_.DriverStart = reinterpret_cast<PVOID>(entry);
  return start(entry);
}

// The common end of the load paths; the caller has set DriverStart and the image name. The outcome
// is one of three: the entry did not return (stranded), it succeeded (loaded), or it failed, in
// which case the image is checked and closed and the entry's own status is passed on.
LoadResult DriverLoader::start(DriverEntryFunction entry) {
  driver_object_.Type = IO_TYPE_DRIVER;
  driver_object_.Size = sizeof(DRIVER_OBJECT);
  driver_object_.DriverInit = entry;
  set_counted(driver_object_.DriverName, driver_name_text_);
  driver_object_.DriverUnload = nullptr;
  entry_returned_ = false;
  entry_status_ = STATUS_UNSUCCESSFUL;
  teardown_checked_ = false;

  // The thread writes to members, not to locals of start(), so an entry that is still stuck when
  // run() returns holds no reference into this frame. entry_returned_ is set after the call, which
  // is what tells a stuck entry from one that returned a failure.
  RunResult run = platform_.scheduler().run("driver loader", [this, entry] {
    entry_status_ = entry(&driver_object_, &registry_path_);
    entry_returned_ = true;
    auto lock = platform_.scheduler().lock();
    platform_.framework().check_no_wait_lock_held(Scheduler::current_thread(), kImageEntryName);
  });
  if (!entry_returned_) {
    state_ = State::stranded;
    return LoadResult{STATUS_UNSUCCESSFUL, fmt::format("{} of {} did not return: {}", kImageEntryName, image_name_,
                                                       run.report.empty() ? "the run ended first" : run.report)};
  }
  // NT_SUCCESS accepts any non-negative status, so an informational code counts as loaded and is
  // returned unchanged.
  if (NT_SUCCESS(entry_status_)) {
    state_ = State::loaded;
    return LoadResult{entry_status_, {}};
  }
  std::string error = fmt::format("{} of {} failed with status {:#010x}", kImageEntryName, image_name_,
                                  static_cast<ULONG>(entry_status_));
  {
    auto lock = platform_.scheduler().lock();
    // The image is already unbound, so the driver object it may have created goes without its callbacks.
    if (platform_.framework().discard_driver()) error += "; the framework driver object it created was discarded";
    check_unbound(fmt::format("after {} failed", kImageEntryName));
  }
  close_image();
  return LoadResult{entry_status_, std::move(error)};
}

NTSTATUS DriverLoader::unload() {
  // Shared with the thread, which may outlive this call when the unload hangs.
  auto status = std::make_shared<NTSTATUS>(STATUS_UNSUCCESSFUL);
  RunResult run = platform_.scheduler().run("driver unloader", [this, status] { *status = unload_here(); });
  // A run that ends otherwise before unload_here() finishes also yields STATUS_UNSUCCESSFUL, the
  // value set at the start.
  return run.outcome == RunOutcome::hang ? STATUS_UNSUCCESSFUL : *status;
}

// Runs the driver's unload routine, discards a leftover framework driver object, checks the
// tables, closes the image and then runs the teardown checks. Irregularities on the way become
// reports and do not stop the sequence, so the status is success once the state test has passed.
NTSTATUS DriverLoader::unload_here() {
  if (state_ != State::loaded) return STATUS_INVALID_DEVICE_STATE;
  // The image's unload routine: the stub's, which runs the framework's (the driver's EvtDriverUnload, then the
  // framework driver object deleted with its callbacks, devices first) and then unbinds.
  if (driver_object_.DriverUnload != nullptr) {
    // The lock is not held here, since the driver's code calls back into the simulation; it is
    // taken afterwards for the check.
    driver_object_.DriverUnload(&driver_object_);
    auto lock = platform_.scheduler().lock();
    platform_.framework().check_no_wait_lock_held(Scheduler::current_thread(), "DriverUnload");
  } else {
    platform_.report("loader.no_unload_routine",
                     fmt::format("{} set no DriverUnload, so it cannot unbind", image_name_));
  }
  {
    auto lock = platform_.scheduler().lock();
    // Nothing ran the framework's unload routine (the image's chain left it out), so the framework driver object
    // was never deleted; the image is unbound, so it goes without its callbacks.
    if (platform_.framework().discard_driver()) {
      platform_.report("loader.driver_object_left",
                       fmt::format("{}: DriverUnload did not run the framework's unload routine, so the framework "
                                   "driver object was never deleted",
                                   image_name_));
    }
    check_unbound("after unload");
  }
  // After the block above, whose lock this call needs for itself, and after check_unbound(), which
  // reads memory inside the image.
  close_image();
  platform_.check_teardown();
  teardown_checked_ = true;
  return STATUS_SUCCESS;
}

void DriverLoader::check_unbound(std::string_view when) {
  DriverBindings& bindings = platform_.framework().bindings();
  // The framework table comes in two forms: a pointer variable in the image that should be null
  // again, or an array of copied entries that should all be null. The chain stops at its first
  // finding, and the class extension is judged separately, so one call reports at most two.
  if (bindings.framework_bound) {
    platform_.report("loader.still_bound", fmt::format("{}: the driver is still bound to the framework", when));
  } else if (bindings.function_table != nullptr && *bindings.function_table != nullptr) {
    platform_.report("loader.still_bound", fmt::format("{}: the driver's framework table was not cleared", when));
  } else if (bindings.copied_table != nullptr &&
             std::any_of(bindings.copied_table, bindings.copied_table + bindings.copied_entries,
                         [](WDFFUNC entry) { return entry != nullptr; })) {
    platform_.report("loader.still_bound", fmt::format("{}: the driver's framework table was not cleared", when));
  }
  if (bindings.class_bound) {
    platform_.report("loader.still_bound", fmt::format("{}: the driver is still bound to the class extension", when));
  } else if (bindings.class_table != nullptr) {
    const SENSOR_CLX_FUNCTIONS& table = *bindings.class_table;
    // One entry left non-null is enough to count the table as not cleared.
    const bool cleared = table.RegisterClient == nullptr && table.UnregisterClient == nullptr &&
                         table.ProcessAddDevicePreDeviceCreate == nullptr &&
                         table.ProcessAddDevicePostDeviceCreate == nullptr && table.SampleReady == nullptr &&
                         table.GetClientContext == nullptr;
    if (!cleared) {
      platform_.report("loader.still_bound",
                       fmt::format("{}: the driver's class extension table was not cleared", when));
    }
  }
  // Both point into the image, which is about to close.
  bindings.function_table = nullptr;
  // Without this, a later check would follow pointers into an unmapped image.
  bindings.copied_table = nullptr;
  bindings.copied_entries = 0;
  bindings.class_table = nullptr;
}

// Makes the loader ready for another load, even when the old image has to stay mapped. Must be
// called without the platform lock, which it takes to list the live threads.
void DriverLoader::close_image() {
  state_ = State::empty;
  if (handle_ == nullptr && pe_image_ == nullptr) return;
  std::vector<std::string> running;
  {
    auto lock = platform_.scheduler().lock();
    running = platform_.scheduler().live_threads(true);
  }
  if (!running.empty()) {
    // A system thread of the driver may still run its code: the image stays mapped.
    platform_.report("loader.image_in_use", fmt::format("{} is unloaded while system threads still run ({}); its "
                                                        "image stays mapped",
                                                        image_name_, fmt::join(running, ", ")));
    // Dropping the handle without dlclose() keeps the linker's reference and so the mapping. For a
    // PE image the naming callback stays installed too, and its pointer remains valid because the
    // released object is not destroyed.
    handle_ = nullptr;
    (void)pe_image_.release();
    return;
  }
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  if (pe_image_ != nullptr) {
    pe_image_.reset();
    set_foreign_image(nullptr, 0, {});
  }
  forget_call_sites();
}

}  // namespace sim
