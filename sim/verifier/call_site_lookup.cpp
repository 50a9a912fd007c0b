#include "sim/verifier/call_site_lookup.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/kernel/scheduler.h"
#include "sim/verifier/call_site_dwarf.h"

namespace sim {

namespace {

struct Resolved {
  std::string function;
  std::string file;
  int line = 0;
  bool known = false;
};

// Functions of platform/'s headers: wrappers expanded into the driver's code, whose calls belong to the
// driver's line that wrote the wrapper's call.
bool is_platform_header(const char* file) {
  if (file == nullptr) return false;
  const std::string_view path(file);
  return path.find("/platform/") != std::string_view::npos && path.ends_with(".h");
}

const char* name_of(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  if (dwarf_attr_integrate(die, DW_AT_name, &attribute) == nullptr) return nullptr;
  return dwarf_formstring(&attribute);
}

const char* declared_in(Dwarf_Die* die) {
  return dwarf_decl_file(die);
}

// The DIEs under `parent` whose code holds `pc`, outermost first: the function, its blocks and the functions
// expanded into it, as they nest in the code (namespaces and classes are looked into, not recorded).
bool enclosing(Dwarf_Die parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain) {
  Dwarf_Die child;
  if (dwarf_child(&parent, &child) != 0) return false;
  do {
    switch (dwarf_tag(&child)) {
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        if (enclosing(child, pc, chain)) return true;
        break;
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
      case DW_TAG_lexical_block:
        if (dwarf_haspc(&child, pc) == 1) {
          chain.push_back(child);
          enclosing(child, pc, chain);
          return true;
        }
        break;
      default:
        break;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

}  // namespace

bool name_dwarf_site(Dwarf_Die* unit, Dwarf_Addr pc, const char* file, int line, std::string& function_out,
                     std::string& file_out, int& line_out) {
  Dwarf_Files* files = nullptr;
  size_t file_count = 0;
  dwarf_getsrcfiles(unit, &files, &file_count);
  std::vector<Dwarf_Die> chain;
  enclosing(*unit, pc, chain);
  for (auto scope = chain.rbegin(); scope != chain.rend(); ++scope) {
    const int tag = dwarf_tag(&*scope);
    if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
    if (tag == DW_TAG_inlined_subroutine && is_platform_header(declared_in(&*scope))) {
      // The call is the wrapper's; its place is where the wrapper was called.
      Dwarf_Attribute attribute;
      Dwarf_Word value = 0;
      if (dwarf_formudata(dwarf_attr(&*scope, DW_AT_call_line, &attribute), &value) == 0) {
        line = static_cast<int>(value);
      }
      if (dwarf_formudata(dwarf_attr(&*scope, DW_AT_call_file, &attribute), &value) == 0 && files != nullptr &&
          value < file_count) {
        file = dwarf_filesrc(files, value, nullptr, nullptr);
      }
      continue;
    }
    const char* name = name_of(&*scope);
    if (name == nullptr) continue;
    function_out = name;
    file_out = file != nullptr ? file : "";
    line_out = line;
    return true;
  }
  return false;
}

namespace {

class Lookup {
 public:
  ~Lookup() { close(); }

  // With mutex_ held.
  const Resolved& resolve(std::uintptr_t address) {
    auto found = cache_->find(address);
    if (found != cache_->end()) return *found->second;
    // The same code of the same image file, loaded again (each seed of an exploration loads the driver afresh),
    // is looked up once: the image's debug information is read only for code not seen before.
    std::string key = image_key(address);
    const Resolved* known = nullptr;
    if (!key.empty()) {
      if (auto seen = by_image_.find(key); seen != by_image_.end()) known = &seen->second;
    }
    if (known == nullptr) {
      Resolved result = look_up(address - 1);  // the call instruction, not the one after it
      if (key.empty()) {
        unplaced_.push_back(std::make_unique<Resolved>(std::move(result)));
        known = unplaced_.back().get();
      } else {
        known = &by_image_.emplace(std::move(key), std::move(result)).first->second;
      }
    }
    return *cache_->emplace(address, known).first->second;
  }

  // With mutex_ held. The texts stay alive: a site handed out may still be in use.
  void forget() {
    cache_ = std::make_unique<Cache>();
    images_.clear();
    close();
  }

  std::mutex mutex_;
  std::uintptr_t foreign_base_ = 0;
  std::size_t foreign_size_ = 0;
  ForeignSites foreign_describe_;

 private:
  // Addresses as mapped now, to what is known of them.
  using Cache = std::unordered_map<std::uintptr_t, const Resolved*>;

  // The image file holding `address` (path, device, inode, size and modification time, so that a rebuilt image
  // is another one) and the address's offset in it; empty where the address lies in no file known to the
  // dynamic loader.
  std::string image_key(std::uintptr_t address) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(address), &info) == 0 || info.dli_fbase == nullptr) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    auto image = images_.find(base);
    if (image == images_.end()) {
      std::string identity;
      struct stat status {};
      if (info.dli_fname != nullptr && info.dli_fname[0] != '\0' && stat(info.dli_fname, &status) == 0) {
        identity = std::string(info.dli_fname) + '|' + std::to_string(status.st_dev) + '|' +
                   std::to_string(status.st_ino) + '|' + std::to_string(status.st_size) + '|' +
                   std::to_string(status.st_mtim.tv_sec) + '.' + std::to_string(status.st_mtim.tv_nsec);
      }
      image = images_.emplace(base, std::move(identity)).first;
    }
    if (image->second.empty()) return {};
    return image->second + '@' + std::to_string(address - base);
  }

  void close() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
    dwfl_ = nullptr;
  }

  // The modules of this process as they are mapped now.
  bool report() {
    if (dwfl_ == nullptr) {
      dwfl_ = dwfl_begin(&callbacks_);
      if (dwfl_ == nullptr) return false;
    }
    dwfl_report_begin(dwfl_);
    const int status = dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
    return status == 0;
  }

  Resolved look_up(std::uintptr_t address) {
    Resolved result;
    if (foreign_describe_ && address - foreign_base_ < foreign_size_) {
      result.known =
          foreign_describe_(reinterpret_cast<const void*>(address), result.function, result.file, result.line);
      return result;
    }
    if (dwfl_ == nullptr && !report()) return result;
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, address);
    if (module == nullptr) {
      // Mapped since the last report.
      if (!report()) return result;
      module = dwfl_addrmodule(dwfl_, address);
      if (module == nullptr) return result;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(module, address, &bias);
    if (unit == nullptr) return result;
    int line = 0;
    const char* file = nullptr;
    if (Dwfl_Line* row = dwfl_module_getsrc(module, address); row != nullptr) {
      file = dwfl_lineinfo(row, nullptr, &line, nullptr, nullptr, nullptr);
    }
    result.known = name_dwarf_site(unit, address - bias, file, line, result.function, result.file, result.line);
    return result;
  }

  char* debuginfo_path_ = nullptr;
  Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfo_path_};
  Dwfl* dwfl_ = nullptr;
  std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
  std::unordered_map<std::uintptr_t, std::string> images_;  // image base to identity, as mapped now
  // What was looked up, for the life of the program: by image and offset, or, for code in no known file, by itself.
  std::unordered_map<std::string, Resolved> by_image_;
  std::vector<std::unique_ptr<Resolved>> unplaced_;
};

Lookup& lookup() {
  static Lookup* instance = new Lookup();  // never destroyed: services may run while the program exits
  return *instance;
}

// The calling simulated thread's override: fibers share an OS thread, so not thread_local.
const PLATFORM_SITE* override_site() {
  return static_cast<const PLATFORM_SITE*>(Scheduler::thread_locals().call_site_override);
}

// Bumped by forget_call_sites: what a thread remembers from an earlier generation no longer counts.
std::atomic<unsigned> generation{1};

// Each thread's own memory of its latest lookups, so a service on the hot path takes no lock.
struct RecentSite {
  std::uintptr_t address = 0;
  unsigned generation = 0;
  PLATFORM_SITE site;
};
constexpr std::size_t kRecentSites = 64;
thread_local RecentSite recent[kRecentSites];

}  // namespace

PLATFORM_SITE call_site_of(const void* return_address) {
  if (const PLATFORM_SITE* given = override_site()) return *given;
  const auto address = reinterpret_cast<std::uintptr_t>(return_address);
  const unsigned now = generation.load(std::memory_order_acquire);
  RecentSite& slot = recent[(address >> 2) % kRecentSites];
  if (slot.address == address && slot.generation == now) return slot.site;
  Lookup& table = lookup();
  std::lock_guard guard(table.mutex_);
  const Resolved& resolved = table.resolve(address);
  slot.address = address;
  slot.generation = now;
  slot.site =
      resolved.known ? PLATFORM_SITE{resolved.function.c_str(), resolved.file.c_str(), resolved.line} : PLATFORM_SITE{};
  return slot.site;
}

void forget_call_sites() {
  Lookup& table = lookup();
  std::lock_guard guard(table.mutex_);
  table.forget();
  generation.fetch_add(1, std::memory_order_acq_rel);
}

void set_foreign_image(const void* base, std::size_t size, ForeignSites describe) {
  Lookup& table = lookup();
  std::lock_guard guard(table.mutex_);
  table.forget();
  table.foreign_base_ = reinterpret_cast<std::uintptr_t>(base);
  table.foreign_size_ = describe ? size : 0;
  table.foreign_describe_ = std::move(describe);
  generation.fetch_add(1, std::memory_order_acq_rel);
}

CallSiteOverride::CallSiteOverride(const PLATFORM_SITE& site) : previous_(override_site()), site_(site) {
  Scheduler::thread_locals().call_site_override = &site_;
}

CallSiteOverride::~CallSiteOverride() {
  Scheduler::thread_locals().call_site_override = previous_;
}

}  // namespace sim
