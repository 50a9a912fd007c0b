// Loading the driver image, from the shared object and as linked into this program: what the image exports and
// imports, the default run from load to unload, refused images and failing entries.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "chip/hardware_init.h"
#include "driver/device_context.h"
#include "driver/lifecycle.h"
#include "driver/power.h"
#include "platform/bindings.h"
#include "sim/framework/framework.h"
#include "sim/loader/driver_loader.h"
#include "sim/simulation.h"
#include "tests/support/calibration_double.h"
#include "tests/support/registration.h"

// The image's entry point, the loader stub of platform/image_entry.cpp, as linked into this program.
extern "C" NTSTATUS NTAPI FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

const char* const kImagePath = VY3310_IMAGE_PATH;
// Ends with a backslash so that a service name can be appended. The loader's own path is this
// prefix followed by vy3310.
constexpr std::u16string_view kDriverRegistryPathPrefix = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Checks the exports twice: from the image's symbol table, and by asking the dynamic linker for
// names that must not be found.
TEST(DriverImage, ExportsOnlyItsEntry) {
  sim::ImageSymbols symbols = sim::read_image_symbols(kImagePath);
  ASSERT_TRUE(symbols.ok()) << symbols.error;
  EXPECT_EQ(symbols.exports, std::vector<std::string>{"FxDriverEntry"});

  // RTLD_NOW resolves the image's function imports at once, so a missing service fails here and
  // not at a later call. RTLD_LOCAL keeps the image's symbols out of the global scope, where they
  // could mix with this program's.
  void* image = dlopen(kImagePath, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(image, nullptr) << dlerror();
  void* entry = dlsym(image, "FxDriverEntry");
  EXPECT_NE(entry, nullptr);
  EXPECT_NE(entry, reinterpret_cast<void*>(&FxDriverEntry)) << "the image's own entry, not this program's";
  // The driver's own entry has C linkage, and only the stub calls it.
  EXPECT_EQ(dlsym(image, "DriverEntry"), nullptr);
  // The driver's functions are inside the image under their own names, but none is visible.
  Dl_info info{};
  // dladdr gives the linker-level name of this program's copy of the function. Looking up that
  // exact name in the image makes the null result meaningful even when the name is mangled; the
  // plain name is tried as well.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Vyl3310InitializeDevice), &info), 0);
  ASSERT_NE(info.dli_sname, nullptr);
  EXPECT_EQ(dlsym(image, info.dli_sname), nullptr) << info.dli_sname;
  EXPECT_EQ(dlsym(image, "Vyl3310InitializeDevice"), nullptr);
  dlclose(image);
}

// In the sanitizer builds (presets asan, tsan) the compiler's instrumentation adds calls into the sanitizer's
// runtime to every image, and the driver's floating-point files call the verifier's function-entry hooks
// (driver/CMakeLists.txt); those are the only imports besides the kernel's services.
bool IsSanitizerRuntimeImport([[maybe_unused]] const std::string& name) {
  // The function-entry hooks are accepted in every build, while the prefixes below count only when
  // a sanitizer macro is defined.
  if (name == "__cyg_profile_func_enter" || name == "__cyg_profile_func_exit") return true;
#if defined(VY_SANITIZE_ADDRESS) || defined(VY_SANITIZE_THREAD)
  for (const char* prefix : {"__asan_", "__ubsan_", "__tsan_", "__sanitizer_"}) {
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    if (name.rfind(prefix, 0) == 0) return true;
  }
#endif
  return false;
}

TEST(DriverImage, ImportsOnlyKernelServicesThatThisProgramExports) {
  sim::ImageSymbols symbols = sim::read_image_symbols(kImagePath);
  ASSERT_TRUE(symbols.ok()) << symbols.error;
  // The sanitizer's own imports are dropped first. The list must still hold something afterwards,
  // or the loop below would pass without checking a single service.
  std::erase_if(symbols.imports, IsSanitizerRuntimeImport);
  ASSERT_FALSE(symbols.imports.empty());
  auto exports = sim::kernel_exports();
  for (const std::string& name : symbols.imports) {
    auto found = std::find_if(exports.begin(), exports.end(), [&](const auto& entry) { return entry.name == name; });
    ASSERT_NE(found, exports.end()) << name << " is not a kernel service";
    // A matching name is not enough: the lookup over the whole program must give the address in
    // the platform's table, so that a function of the same name from another library cannot take
    // the import's place.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name.c_str()), found->address) << name << " must resolve to the platform's";
  }
}

// One bad input for read_image_symbols, with the part of the error text that tells its cause apart
// from the others.
struct UnreadableImage {
  const char* name;
  std::string contents;  // empty: no file at all
  const char* error_part;
};

class ImageSymbolsOf : public ::testing::TestWithParam<UnreadableImage> {};

TEST_P(ImageSymbolsOf, AFileThatIsNoImageIsAClearErrorNamingIt) {
  const UnreadableImage& c = GetParam();
  std::string path = ::testing::TempDir() + "vy_image_" + c.name;
  // Removes what an earlier run may have left, so that the case with empty contents really has no
  // file to open.
  std::remove(path.c_str());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the image is read.
  if (!c.contents.empty()) std::ofstream(path, std::ios::binary) << c.contents;
  sim::ImageSymbols symbols = sim::read_image_symbols(path);
  EXPECT_FALSE(symbols.ok());
  EXPECT_NE(symbols.error.find(path), std::string::npos) << symbols.error;
  EXPECT_NE(symbols.error.find(c.error_part), std::string::npos) << symbols.error;
  EXPECT_TRUE(symbols.exports.empty());
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, ImageSymbolsOf,
                         ::testing::Values(UnreadableImage{"Missing", "", "cannot open"},
                                           UnreadableImage{"Text", "not an image at all", "is not an ELF image"}),
                         [](const auto& info) { return info.param.name; });

// A simulation with the default board; the verifier is checked when the test ends.
class DriverLoading : public ::testing::Test {
 protected:
  // The calibration double is global and outlives a test, so each test starts by resetting it.
  // Creation gives either a simulation or an error text; on an error the fatal assertion keeps the
  // test body from running.
  void SetUp() override {
    testsupport::calibration() = testsupport::CalibrationDouble{};
    sim::SimulationOptions options;
    options.class_extension.client_context_size = sizeof(DEVICE_CONTEXT);
    sim::SimulationBuild built = sim::Simulation::create(options);
    ASSERT_TRUE(built.simulation) << built.error;
    sim_ = std::move(built.simulation);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then there is no simulation to check.
    if (!sim_) return;
    // The teardown check comes first because it can add findings of its own. A test that provokes
    // a finding has to take it from the verifier before it ends, or the expectation below fails.
    sim_->check_teardown();
    EXPECT_TRUE(sim_->platform().verifier().clean()) << sim_->platform().verifier().report_text();
  }

  sim::DriverLoader& loader() { return sim_->loader(); }
  sim::ClassExtension& clx() { return sim_->class_extension(); }
  sim::DriverBindings& bindings() { return sim_->platform().framework().bindings(); }

  std::unique_ptr<sim::Simulation> sim_;
};

// Shared means the image file opened through the loader; linked means the same entry compiled into
// this program and called by address.
enum class Image { shared, linked };

struct ImageCase {
  const char* name;
  Image image;
};

class DriverLoadingImage : public DriverLoading, public ::testing::WithParamInterface<ImageCase> {
 protected:
  // Lets every test of this fixture run unchanged against both forms of the image, and load more
  // than once within a test.
  sim::LoadResult load() {
    return GetParam().image == Image::shared ? sim_->load_shared(kImagePath) : sim_->load_static(&FxDriverEntry);
  }
};

TEST_P(DriverLoadingImage, RunsTheDefaultScriptFromLoadToUnload) {
  sim::LoadResult loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.status, STATUS_SUCCESS);
  EXPECT_TRUE(loader().loaded());
  EXPECT_TRUE(clx().registered());
  EXPECT_EQ(clx().client_registry_path(), sim::kDriverRegistryPath);
  EXPECT_TRUE(bindings().framework_bound);
  EXPECT_TRUE(bindings().class_bound);
  EXPECT_NE(loader().driver_object()->DriverUnload, nullptr);

  // The script goes as far as the unload, which is why everything checked after it is expected to
  // be gone: the registration, both bindings, the framework's driver object and its devices.
  sim::RunReport report = sim_->run_script(sim::default_script());
  EXPECT_TRUE(report.clean()) << sim_->platform().verifier().report_text();
  // A fatal check, since the loop below would pass on a report that stopped early with fewer
  // steps.
  ASSERT_EQ(report.steps.size(), 12u);
  for (const auto& step : report.steps) EXPECT_TRUE(step.ok) << sim::call_name(step.call) << ": " << step.note;
  EXPECT_FALSE(report.samples.empty());
  // One registration and one unregistration: the script's whole run uses the registration made at
  // load.
  EXPECT_EQ(clx().registrations(), 1u);
  EXPECT_EQ(clx().unregistrations(), 1u);
  EXPECT_FALSE(clx().registered());
  EXPECT_FALSE(loader().loaded());
  EXPECT_TRUE(loader().teardown_checked());
  EXPECT_FALSE(bindings().framework_bound);
  EXPECT_FALSE(bindings().class_bound);
  EXPECT_EQ(sim_->platform().framework().driver(), nullptr);
  EXPECT_TRUE(sim_->platform().framework().live_objects(sim::ObjectKind::device).empty());
}

TEST_P(DriverLoadingImage, AFailingEntryLeavesNothingBoundAndTheImageLoadsAgain) {
  // The injected failure hits one call only, so the second load below succeeds without any reset
  // of the faults.
  sim_->platform().faults().fail_call(sim::Service::driver_create, 1);
  sim::LoadResult failed = load();
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_NE(failed.error.find("DriverEntry"), std::string::npos) << failed.error;
  // This is the value of STATUS_INSUFFICIENT_RESOURCES, so the error text carries the same status
  // as the result.
  EXPECT_NE(failed.error.find("0xc000009a"), std::string::npos) << failed.error;
  EXPECT_FALSE(loader().loaded());
  EXPECT_FALSE(bindings().framework_bound);
  EXPECT_FALSE(bindings().class_bound);
  EXPECT_FALSE(clx().registered());
  // Compares the whole debug output, so a failing entry may print this one line and nothing more.
  EXPECT_EQ(sim_->platform().debug_text(), "DriverEntry Error! WdfDriverCreate() failed:0xc000009a\n");

  sim::LoadResult loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_TRUE(clx().registered());
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
  EXPECT_FALSE(clx().registered());
}

// Here the failure comes later than in the test above: the framework's driver object already
// exists when the registration is refused, so it has to be removed together with both bindings.
TEST_P(DriverLoadingImage, ARefusedRegistrationFailsTheEntryAndItsDriverObjectIsDiscarded) {
  sim_->platform().faults().fail_call(sim::Service::client_register, 1);
  sim::LoadResult failed = load();
  EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
  EXPECT_NE(failed.error.find("discarded"), std::string::npos) << failed.error;
  EXPECT_FALSE(bindings().framework_bound);
  EXPECT_FALSE(bindings().class_bound);
  EXPECT_EQ(sim_->platform().framework().driver(), nullptr);
  // A refused registration is not counted, so the counter tells successful registrations only.
  EXPECT_EQ(clx().registrations(), 0u);
  EXPECT_EQ(sim_->platform().debug_text(), "DriverEntry Error! SENSOR_CLX_RegisterClient() failed:0xc0000001\n");
  EXPECT_TRUE(load().ok()) << "nothing of the failed load is in the way";
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
}

TEST_P(DriverLoadingImage, LoadsOnlyOneImageAtATime) {
  ASSERT_TRUE(load().ok());
  // The refusal must leave the first image untouched: the registration count stays at 1 and the
  // first unload still succeeds. The second unload then has nothing to act on and returns an error
  // status.
  sim::LoadResult second = load();
  EXPECT_FALSE(second.ok());
  EXPECT_NE(second.error.find("already loaded"), std::string::npos) << second.error;
  EXPECT_EQ(clx().registrations(), 1u);
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
  EXPECT_EQ(sim_->unload(), STATUS_INVALID_DEVICE_STATE) << "nothing is loaded any more";
}

INSTANTIATE_TEST_SUITE_P(Images, DriverLoadingImage,
                         ::testing::Values(ImageCase{"SharedObject", Image::shared},
                                           ImageCase{"LinkedImage", Image::linked}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DriverLoading, AMissingImageIsAClearErrorNamingItsPath) {
  const std::string path = ::testing::TempDir() + "no_such_driver.so";
  sim::LoadResult result = sim_->load_shared(path);
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find(path), std::string::npos) << result.error;
  EXPECT_FALSE(loader().loaded());
  EXPECT_EQ(clx().registrations(), 0u);
}

// A file that starts as a PE image goes to the PE loader, whose refusal names the file and the cause.
TEST_F(DriverLoading, APeImageIsToldApartAndABadOneRefusedLeavingNothing) {
  const std::string path = ::testing::TempDir() + "cut_short.sys";
  {
    // The inner block closes the stream, so both bytes are in the file before load_shared reads
    // it.
    std::ofstream file(path, std::ios::binary);
    // These two bytes are the signature that opens a DOS header. They are enough to choose the PE
    // loader, and too few to hold the rest of the header.
    file << "MZ";
  }
  sim::LoadResult result = sim_->load_shared(path);
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find(path + ": truncated: 2 bytes end inside the DOS header"), std::string::npos)
      << result.error;
  EXPECT_FALSE(loader().loaded());
  EXPECT_EQ(clx().registrations(), 0u);
  // Loading a good image in the same simulation shows that the refusal left no state that would
  // block it.
  EXPECT_TRUE(sim_->load_shared(kImagePath).ok()) << "the refused image left nothing behind";
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
  std::remove(path.c_str());
}

TEST_F(DriverLoading, AnImageWithoutTheEntryIsAClearErrorNamingItsPath) {
  // The C library of this very program: a shared object for this word size, with no driver entry.
  Dl_info info{};
  // The address of fclose leads dladdr to the file of the library that contains it, so the test
  // needs no fixed path that might differ between systems.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::fclose), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  sim::LoadResult result = sim_->load_shared(info.dli_fname);
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find(info.dli_fname), std::string::npos) << result.error;
  EXPECT_NE(result.error.find("no entry point \"FxDriverEntry\""), std::string::npos) << result.error;
  EXPECT_FALSE(loader().loaded());
  EXPECT_TRUE(sim_->load_shared(kImagePath).ok()) << "the refused image left nothing behind";
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
}

TEST_F(DriverLoading, TheEntryGetsAFilledDriverObjectAndTheRegistryPath) {
  // The entry must be a plain function pointer, so the lambda cannot capture. Static locals need
  // no capture and carry what it saw back to the test.
  static PDRIVER_OBJECT seen_object;
  static std::u16string seen_path;
  static std::u16string seen_name;
  sim::LoadResult result = sim_->load_static([](PDRIVER_OBJECT object, PUNICODE_STRING path) NTAPI -> NTSTATUS {
    seen_object = object;
    // Length counts bytes, not characters, and no terminator is relied on. The driver name below,
    // for example, has 14 characters and a Length of 28.
    seen_path.assign(path->Buffer, path->Length / sizeof(WCHAR));
    seen_name.assign(object->DriverName.Buffer, object->DriverName.Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
  });
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(seen_object, loader().driver_object());
  EXPECT_EQ(seen_object->Type, IO_TYPE_DRIVER);
  EXPECT_EQ(seen_object->Size, sizeof(DRIVER_OBJECT));
  EXPECT_NE(seen_object->DriverStart, nullptr);
  EXPECT_NE(seen_object->DriverInit, nullptr) << "the entry that was called";
  EXPECT_EQ(seen_path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vy3310");
  EXPECT_EQ(seen_name, u"\\Driver\\vy3310");
  // An entry that sets no DriverUnload cannot unbind: the unload says so.
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
  auto findings = sim_->platform().verifier().take("loader.no_unload_routine");
  EXPECT_EQ(findings.size(), 1u);
}

// Images that break the unload contract: one that never unbinds, one that never unregisters. Each chains the
// framework's unload routine first, as the stub does.
PUNICODE_STRING bound_path = nullptr;
// The routine WdfDriverCreate stored in the driver object, saved by entry_that_registers before it
// puts its own there. Both unload routines below call it, so they are valid only after that entry
// has run.
PDRIVER_UNLOAD framework_unload = nullptr;

// Runs the framework's part only and leaves both bindings in place, which is the broken contract
// that the first test below looks for.
VOID NTAPI unload_without_unbinding(PDRIVER_OBJECT object) {
  framework_unload(object);
}
// The framework's routine has to run while the image is still bound, so the unbind comes last. It
// uses the path pointer kept at load, so that string must still exist at unload.
VOID NTAPI unload_unbinding(PDRIVER_OBJECT object) {
  framework_unload(object);
  PlatformUnbind(bound_path);
}

// The unload routine is exchanged only after WdfDriverCreate, because that call sets DriverUnload
// itself and would overwrite an earlier value. The registration comes last since it needs the
// driver handle, and with no cleanup callback nothing here ever takes it back.
NTSTATUS entry_that_registers(PDRIVER_OBJECT object, PUNICODE_STRING path, PDRIVER_UNLOAD unload) {
  NTSTATUS status = PlatformBind(object, path);
  if (!NT_SUCCESS(status)) return status;
  bound_path = path;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  WDFDRIVER driver = nullptr;
  status = WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);  // no cleanup callback
  if (!NT_SUCCESS(status)) return status;
  framework_unload = object->DriverUnload;
  object->DriverUnload = unload;
  CLIENT_REGISTRATION record = testsupport::driver_registration();
  return SENSOR_CLX_RegisterClient(driver, &record, path);
}

TEST_F(DriverLoading, AnImageThatNeverUnbindsIsAFindingForEachBinding) {
  sim::LoadResult loaded = sim_->load_static([](PDRIVER_OBJECT object, PUNICODE_STRING path) NTAPI {
    return entry_that_registers(object, path, unload_without_unbinding);
  });
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
  auto findings = sim_->platform().verifier().take("loader.still_bound");
  // The bindings are reported one by one, the framework first and the class extension second. The
  // registration that was never taken back is a third finding under its own name.
  ASSERT_EQ(findings.size(), 2u) << sim_->platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find("still bound to the framework"), std::string::npos) << findings[0].message;
  EXPECT_NE(findings[1].message.find("still bound to the class extension"), std::string::npos) << findings[1].message;
  EXPECT_EQ(sim_->platform().verifier().take("class_extension.client_still_registered").size(), 1u);
  // Makes the unbind the image left out, once the findings about it have been taken.
  PlatformUnbind(bound_path);
}

TEST_F(DriverLoading, AnImageThatNeverUnregistersIsAFindingAndItsRegistrationGoes) {
  sim::LoadResult loaded = sim_->load_static([](PDRIVER_OBJECT object, PUNICODE_STRING path) NTAPI {
    return entry_that_registers(object, path, unload_unbinding);
  });
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  ASSERT_TRUE(clx().registered());
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
  EXPECT_EQ(sim_->platform().verifier().take("class_extension.client_still_registered").size(), 1u);
  // This image does unbind, so the forgotten registration is the only fault reported, and the
  // unload removes that registration by itself.
  EXPECT_TRUE(sim_->platform().verifier().take("loader.still_bound").empty());
  EXPECT_FALSE(clx().registered());
}

// A driver's bind request for a table of `length` entries: the whole table is handed back by pointer, a shorter
// one is copied into `copy`.
WDF_BIND_INFO bind_info(WCHAR* component, WDF_VERSION version, ULONG length, WDFFUNC* copy,
                        const WDF_FUNCTIONS** pointer) {
  // The length alone decides: a full-length table goes by pointer, a shorter one by copy, whatever
  // version is asked for.
  const bool by_pointer = length == WdfFunctionTableNumEntries;
  // When the table goes by pointer, the field holds the address of the caller's pointer variable,
  // cast to the entry type, and the binder writes the framework's table address through it.
  // Otherwise the field is the start of the array to fill.
  return {sizeof(WDF_BIND_INFO),
          component,
          version,
          length,
          by_pointer ? static_cast<WDFFUNC*>(static_cast<void*>(pointer)) : copy,
          nullptr};
}

// The framework's binder, as its library registers a client: the driver's table only at a released version's
// length and never longer than the framework's own; from 1.15 on the driver's table pointer is pointed at the
// framework's table, before that the table is copied.
TEST_F(DriverLoading, TheBinderTakesOnlyTheTableLengthsOfReleasedVersions) {
  struct Case {
    ULONG length;
    NTSTATUS status;
  };
  // A length has to match a released table exactly: 443 is refused although it is shorter than the
  // accepted 444, while 383 and 438 are taken. 445 and 458 are beyond the longest table accepted,
  // and 0 is refused too.
  const Case cases[] = {
      {16, STATUS_INVALID_PARAMETER},  {443, STATUS_INVALID_PARAMETER}, {445, STATUS_INVALID_PARAMETER},
      {458, STATUS_INVALID_PARAMETER}, {0, STATUS_INVALID_PARAMETER},   {383, STATUS_SUCCESS},
      {438, STATUS_SUCCESS},           {444, STATUS_SUCCESS},
  };
  const WDF_FUNCTIONS& framework_table = sim::Framework::function_table();
  // The framework's table as the array of entries the binder copies.
  const WDFFUNC* framework_entries = reinterpret_cast<const WDFFUNC*>(&framework_table);
  // A known entry that is not null, used below as the sign that a table really was copied.
  const WDFFUNC driver_create = framework_entries[WdfDriverCreateTableIndex];
  ASSERT_NE(driver_create, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    WCHAR name[] = u"KmdfLibrary";
    // One entry more than the full table, so the element just past the driver's length can be read
    // for every case. The array is static and keeps its contents, so each case has to clear it
    // first.
    static WDFFUNC copy[WdfFunctionTableNumEntries + 1];
    std::fill(std::begin(copy), std::end(copy), nullptr);
    const WDF_FUNCTIONS* pointer = nullptr;
    const bool by_pointer = c.length == WdfFunctionTableNumEntries;
    WDF_BIND_INFO info = bind_info(name, {1, 15, 0}, c.length, copy, &pointer);
    PWDF_DRIVER_GLOBALS globals = nullptr;
    auto* path = const_cast<PUNICODE_STRING>(loader().registry_path());
    EXPECT_EQ(WdfVersionBind(loader().driver_object(), path, &info, &globals), c.status);
    // A refused bind must change nothing: the globals stay null and the array stays empty. It
    // leaves one finding that names the length, for example "has 443 entries".
    if (!NT_SUCCESS(c.status)) {
      auto findings = sim_->platform().verifier().take("loader.bind_functions");
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_NE(findings[0].message.find(fmt::format("has {} entries", c.length)), std::string::npos)
          << findings[0].message;
      EXPECT_EQ(globals, nullptr);
      EXPECT_EQ(copy[WdfDriverCreateTableIndex], nullptr);
      continue;
    }
    ASSERT_NE(globals, nullptr);
    if (by_pointer) {
      EXPECT_EQ(pointer, &framework_table);
    } else {
      EXPECT_EQ(copy[WdfDriverCreateTableIndex], driver_create);
      EXPECT_EQ(copy[0], nullptr) << "entry 0 is WdfChildListCreate, which the framework here leaves empty";
      // The entry right after the requested length is still null, so for 438 the binder wrote
      // indexes 0 to 437 and no further.
      EXPECT_EQ(copy[c.length], nullptr) << "copied past the driver's table";
    }
    // Each successful bind is undone before the next case. The unbind also clears what the bind
    // handed over, be it the pointer or the copied entries.
    EXPECT_EQ(WdfVersionUnbind(path, &info, globals), STATUS_SUCCESS);
    EXPECT_EQ(pointer, nullptr);
    EXPECT_EQ(copy[WdfDriverCreateTableIndex], nullptr);
  }
}

// The version a driver asks for: the loader finds a library by its name and major version, and the library binds
// a driver built for its own or an earlier minor version, refusing a later one with STATUS_OBJECT_TYPE_MISMATCH.
TEST_F(DriverLoading, TheBinderTakesThisVersionOrAnEarlierMinorOnly) {
  struct Case {
    const char* name;
    const char16_t* component;
    ULONG major, minor;
    ULONG length;
    NTSTATUS status;
  };
  // Lengths here are valid ones, so the version or the library name is what decides. A later minor
  // of major 1 is a type mismatch; another major or another library name is not found at all.
  const Case cases[] = {
      {"this version", u"KmdfLibrary", 1, 15, WdfFunctionTableNumEntries, STATUS_SUCCESS},
      {"1.11 with its table", u"KmdfLibrary", 1, 11, 432, STATUS_SUCCESS},
      {"1.0 with its table", u"KmdfLibrary", 1, 0, 383, STATUS_SUCCESS},
      {"a later minor", u"KmdfLibrary", 1, 17, WdfFunctionTableNumEntries, STATUS_OBJECT_TYPE_MISMATCH},
      {"the next minor", u"KmdfLibrary", 1, 16, WdfFunctionTableNumEntries, STATUS_OBJECT_TYPE_MISMATCH},
      {"another major", u"KmdfLibrary", 2, 0, WdfFunctionTableNumEntries, STATUS_OBJECT_NAME_NOT_FOUND},
      {"major 0", u"KmdfLibrary", 0, 15, WdfFunctionTableNumEntries, STATUS_OBJECT_NAME_NOT_FOUND},
      {"another library", u"UmdfLibrary", 1, 15, WdfFunctionTableNumEntries, STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bind request takes a mutable component name, so each case makes its own copy, which
    // data() gives with its terminator.
    std::u16string name(c.component);
    static WDFFUNC copy[WdfFunctionTableNumEntries];
    std::fill(std::begin(copy), std::end(copy), nullptr);
    const WDF_FUNCTIONS* pointer = nullptr;
    WDF_BIND_INFO info = bind_info(name.data(), {c.major, c.minor, 0}, c.length, copy, &pointer);
    PWDF_DRIVER_GLOBALS globals = nullptr;
    auto* path = const_cast<PUNICODE_STRING>(loader().registry_path());
    EXPECT_EQ(WdfVersionBind(loader().driver_object(), path, &info, &globals), c.status);
    if (!NT_SUCCESS(c.status)) {
      auto findings = sim_->platform().verifier().take("loader.bind_version");
      ASSERT_EQ(findings.size(), 1u);
      // The finding names the version that was asked for, such as 1.17.
      EXPECT_NE(findings[0].message.find(fmt::format("{}.{}", c.major, c.minor)), std::string::npos)
          << findings[0].message;
      EXPECT_EQ(globals, nullptr);
      EXPECT_EQ(pointer, nullptr);
      EXPECT_EQ(copy[WdfDriverCreateTableIndex], nullptr);
      continue;
    }
    ASSERT_NE(globals, nullptr);
    // Which of the two is filled depends on the length: the 1.15 case gets the pointer, while 1.11
    // with 432 entries and 1.0 with 383 get a copy.
    EXPECT_TRUE(pointer != nullptr || copy[WdfDriverCreateTableIndex] != nullptr) << "no table handed over";
    EXPECT_EQ(WdfVersionUnbind(path, &info, globals), STATUS_SUCCESS);
  }
}

// WdfDriverCreate sets the driver object's unload routine to the framework's own, and tells the stub in the
// globals whether to put itself first, as the driver's init flags and EvtDriverUnload decide.
VOID NTAPI own_unload(PDRIVER_OBJECT) {}
// Does nothing, because only its presence in the driver's configuration affects the outcome.
VOID NTAPI evt_driver_unload(WDFDRIVER) {}

struct DisplacementCase {
  const char* name;
  ULONG flags;
  bool evt_unload;
  // What DriverUnload holds after WdfDriverCreate: a routine other than own_unload, null, or
  // own_unload left as it was.
  enum { framework, none, own } routine;
  BOOLEAN displaced;
};

class UnloadDisplacement : public DriverLoading, public ::testing::WithParamInterface<DisplacementCase> {};

TEST_P(UnloadDisplacement, FollowsTheInitFlags) {
  // Static for the same reason as in the entry test above: the lambda cannot capture. They outlive
  // each parameter's run, so all three are set again before the load.
  static DisplacementCase current;
  static PDRIVER_UNLOAD seen_routine;
  static BOOLEAN seen_displaced;
  current = GetParam();
  seen_routine = nullptr;
  // Neither TRUE nor FALSE, so an entry that returned before asking cannot match either expected
  // answer.
  seen_displaced = 2;
  sim::LoadResult result = sim_->load_static([](PDRIVER_OBJECT object, PUNICODE_STRING path) NTAPI -> NTSTATUS {
    NTSTATUS status = PlatformBind(object, path);
    if (!NT_SUCCESS(status)) return status;
    // Set before WdfDriverCreate, so that the value read afterwards shows whether the call
    // replaced it, cleared it or left it alone.
    object->DriverUnload = own_unload;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags = current.flags;
    if (current.evt_unload) config.EvtDriverUnload = evt_driver_unload;
    WDFDRIVER driver = nullptr;
    status = WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    seen_routine = object->DriverUnload;
    // Asked while the driver is still bound, since the answer comes from the framework's globals
    // that the bind handed over.
    seen_displaced = PlatformDisplacesDriverUnload();
    PlatformUnbind(path);
    // The entry has already unbound itself, so it reports failure on purpose and the loader keeps
    // nothing loaded. An error from WdfDriverCreate is passed on, so that the status check after
    // the load can show it.
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;  // nothing left to unload
  });
  EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL) << result.error;
  switch (current.routine) {
    case DisplacementCase::framework:
      EXPECT_NE(seen_routine, nullptr);
      EXPECT_NE(seen_routine, &own_unload);
      break;
    case DisplacementCase::none:
      EXPECT_EQ(seen_routine, nullptr);
      break;
    case DisplacementCase::own:
      EXPECT_EQ(seen_routine, &own_unload);
      break;
  }
  EXPECT_EQ(seen_displaced, current.displaced);
  // The framework accepts these flags and an unload callback; the driver's own contract has neither, so each is
  // a finding of its own.
  const std::size_t provoked = (current.flags != 0 ? 1u : 0u) + (current.evt_unload ? 1u : 0u);
  // Each departure counts once: NonPnpWithEvtDriverUnload has a flag and a callback and gives 2,
  // NoDispatchOverride gives 1, and PlugAndPlay gives none.
  EXPECT_EQ(sim_->platform().verifier().take("record.driver_config").size(), provoked);
}

// The stub steps in exactly where the framework installed its routine. A non-PnP driver without
// the callback has no unload routine at all, and with no dispatch override the driver's own
// routine stays, so both cases answer FALSE.
INSTANTIATE_TEST_SUITE_P(InitFlags, UnloadDisplacement,
                         ::testing::Values(DisplacementCase{"PlugAndPlay", 0, false, DisplacementCase::framework, TRUE},
                                           DisplacementCase{"PlugAndPlayWithEvtDriverUnload", 0, true,
                                                            DisplacementCase::framework, TRUE},
                                           DisplacementCase{"NonPnpWithoutEvtDriverUnload", WdfDriverInitNonPnpDriver,
                                                            false, DisplacementCase::none, FALSE},
                                           DisplacementCase{"NonPnpWithEvtDriverUnload", WdfDriverInitNonPnpDriver,
                                                            true, DisplacementCase::framework, TRUE},
                                           DisplacementCase{"NoDispatchOverride", WdfDriverInitNoDispatchOverride,
                                                            false, DisplacementCase::own, FALSE}),
                         [](const auto& info) { return info.param.name; });

// The stub puts itself first in the chain after DriverEntry: its unload runs the framework's routine (the driver
// object deleted with its cleanup callback, which unregisters while still bound) and then both unbinds, with its
// own copy of the registry path, whatever became of the I/O manager's string.
TEST_F(DriverLoading, TheStubsUnloadRunsTheFrameworksRoutineThenBothUnbindsWithItsOwnPath) {
  ASSERT_TRUE(sim_->load_static(&FxDriverEntry).ok());
  EXPECT_NE(loader().driver_object()->DriverUnload, nullptr);
  auto* path = const_cast<PUNICODE_STRING>(loader().registry_path());
  // Overwrites every character of the loader's string but keeps its length. An unbind that still
  // read this string would pass on a path of question marks.
  std::fill(path->Buffer, path->Buffer + path->Length / sizeof(WCHAR), u'?');
  EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
  EXPECT_FALSE(bindings().framework_bound);
  EXPECT_FALSE(bindings().class_bound);
  EXPECT_EQ(clx().unregistrations(), 1u);
  EXPECT_EQ(sim_->platform().framework().driver(), nullptr);
  // Neither a wrong path at the unbind nor a leftover driver object was reported, so the stub used
  // its own copy and the framework's routine ran to its end.
  EXPECT_TRUE(sim_->platform().verifier().take("loader.unbind_path").empty());
  EXPECT_TRUE(sim_->platform().verifier().take("loader.driver_object_left").empty());
}

// A registry path longer than the stub's copy can hold fails the entry before anything is bound.
TEST_F(DriverLoading, ARegistryPathTooLongForTheStubsCopyFailsTheEntryUnbound) {
  // A second loader on the same platform, because the path is fixed when a loader is made. The
  // prefix has 52 characters, so with 600 more the path is 652 characters or 1304 bytes long.
  sim::DriverLoader long_path(sim_->platform(), std::u16string(kDriverRegistryPathPrefix) + std::u16string(600, u'x'));
  sim::LoadResult result = long_path.load_static(&FxDriverEntry);
  EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
  // Still unbound, since the stub's copy is made before the bind; the driver's own entry never
  // gets to register.
  EXPECT_FALSE(bindings().framework_bound);
  EXPECT_EQ(clx().registrations(), 0u);
}

}  // namespace
