// Loading the driver image into the simulated system, as the kernel's loader does, and unloading it.
//
// Load: the image is opened (a shared object by path, or the image linked into this program by its entry point),
// a DRIVER_OBJECT and the driver's registry path are filled, and the entry (the loader stub, FxDriverEntry) runs
// on a simulated thread. The stub binds the framework and the class extension and runs the driver's DriverEntry,
// whose WdfDriverCreate sets DriverUnload to the framework's unload routine; the stub then puts its own first.
// When the entry fails it has already unbound, and the loader closes the image.
//
// Unload: DriverUnload runs, the stub's: the framework's routine first (the driver's EvtDriverUnload, then the
// framework driver object disposed of, its devices first, then its cleanup callback, which unregisters from the
// class extension while still bound), then the unbinding; then the image is closed. The loader then checks that
// the driver's tables were cleared, and runs the platform's end-of-life checks: anything the driver still holds
// is a finding.
//
// A shared image imports the kernel's services by name from the program that loads it, so that program must
// export them: link the simulation into an executable with ENABLE_EXPORTS (-rdynamic). kernel_exports() names
// every one of them; referring to it keeps them all linked in.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

namespace sim {

class Platform;
class PeImage;

using DriverEntryFunction = PDRIVER_INITIALIZE;

inline constexpr std::u16string_view kDriverRegistryPath =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vy3310";
inline constexpr std::u16string_view kDriverObjectName = u"\\Driver\\vy3310";
// The image's entry point: the framework's loader stub, which runs the driver's DriverEntry.
inline constexpr const char* kImageEntryName = "FxDriverEntry";

// A kernel service the simulation exports to the images it loads.
struct KernelExport {
  std::string_view name;
  const void* address;
};
std::span<const KernelExport> kernel_exports();

// The dynamic symbols of an image file, read from the file itself.
struct ImageSymbols {
  std::vector<std::string> exports;  // defined here and visible to others (global or weak, default visibility)
  std::vector<std::string> imports;  // strong references to symbols someone else must provide
  std::string error;                 // empty when the file was read

  bool ok() const { return error.empty(); }
};
ImageSymbols read_image_symbols(const std::filesystem::path& path);

struct LoadResult {
  NTSTATUS status = STATUS_UNSUCCESSFUL;  // the entry's status; STATUS_UNSUCCESSFUL when it never ran
  std::string error;                      // empty when the driver is loaded

  bool ok() const { return error.empty(); }
};

class DriverLoader {
 public:
  explicit DriverLoader(Platform& platform, std::u16string registry_path = std::u16string(kDriverRegistryPath));
  // A driver still loaded is not unloaded (its code is not run again); the image is closed unless a system
  // thread may still be inside it.
  ~DriverLoader();
  DriverLoader(const DriverLoader&) = delete;
  DriverLoader& operator=(const DriverLoader&) = delete;

  // From the controller.
  // The image file at `path`: a shared object (dlopen RTLD_NOW | RTLD_LOCAL, then "FxDriverEntry"), or the
  // shipping PE32 image (vy3310.sys: mapped by load_pe, its entry the image's entry point), told apart by their
  // contents.
  LoadResult load_shared(const std::filesystem::path& path);
  // The shipping PE32 image; its code runs only in the 32-bit build.
  LoadResult load_pe(const std::filesystem::path& path);
  LoadResult load_static(DriverEntryFunction entry);  // the image linked into this program
  NTSTATUS unload();                                  // unload_here() on a simulated thread of its own

  // On a simulated thread, without the platform lock: the class extension's unload step.
  NTSTATUS unload_here();

  bool loaded() const { return state_ == State::loaded; }
  // The end-of-life checks ran at the last unload (and nothing was loaded since).
  bool teardown_checked() const { return teardown_checked_; }
  const std::string& image_name() const { return image_name_; }
  PDRIVER_OBJECT driver_object() { return &driver_object_; }
  PCUNICODE_STRING registry_path() const { return &registry_path_; }

 private:
  enum class State {
    empty,     // no image
    loaded,    // the entry succeeded
    stranded,  // the entry never returned: the image stays open, since a thread is inside it
  };

  LoadResult start(DriverEntryFunction entry);
  // With the platform lock held: findings for tables the driver left bound; forgets where they were.
  void check_unbound(std::string_view when);
  void close_image();

  Platform& platform_;
  std::u16string registry_path_text_;
  std::u16string driver_name_text_;
  UNICODE_STRING registry_path_{};
  DRIVER_OBJECT driver_object_{};
  State state_ = State::empty;
  void* handle_ = nullptr;  // dlopen's, for a shared image
  std::unique_ptr<PeImage> pe_image_;
  std::string image_name_;
  NTSTATUS entry_status_ = STATUS_UNSUCCESSFUL;
  bool entry_returned_ = false;
  bool teardown_checked_ = false;
};

}  // namespace sim
