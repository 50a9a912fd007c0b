// Where a platform service was called from, found the way a debugger finds it: from the service's return
// address and the debug information of the image that holds the caller (the driver image, or the program the
// driver is linked into). The services take the real parameter lists, so nothing else tells them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The driver's function, file and line of one call into the platform; Function is null when the caller is
// unknown (code without debug information).
struct PLATFORM_SITE {
  const char* Function = nullptr;
  const char* File = nullptr;
  int Line = 0;

  // The place this is written: for code of the simulation and tests that names a site of its own.
  static constexpr PLATFORM_SITE Here(const char* Function = __builtin_FUNCTION(), const char* File = __builtin_FILE(),
                                      int Line = __builtin_LINE()) {
    return PLATFORM_SITE{Function, File, Line};
  }
};

#define PLATFORM_SITE_HERE PLATFORM_SITE::Here()

namespace sim {

// The site of the call that returns to `return_address`. The call's own line: a call made inside one of
// platform/'s inline wrappers is the wrapper's call in its caller. Each address is looked up once; the texts stay
// valid for the life of the program.
PLATFORM_SITE call_site_of(const void* return_address);

// What was learnt about code addresses no longer holds: the loader calls it when it maps or unmaps an image.
void forget_call_sites();

// Code the dynamic loader does not know of (the shipping PE image, mapped by our own loader): sites of calls from
// [base, base + size) are named by `describe` (function, file, line; false when it knows nothing). One such image
// at a time; an empty `describe` forgets it. Forgets what was learnt, as forget_call_sites() does.
using ForeignSites = std::function<bool(const void* address, std::string& function, std::string& file, int& line)>;
void set_foreign_image(const void* base, std::size_t size, ForeignSites describe);

// Tests that plant a bug inside a helper name the helper's caller: while one lives, the services called on this
// thread report its site instead of their caller's.
class CallSiteOverride {
 public:
  explicit CallSiteOverride(const PLATFORM_SITE& site);
  ~CallSiteOverride();
  CallSiteOverride(const CallSiteOverride&) = delete;
  CallSiteOverride& operator=(const CallSiteOverride&) = delete;

 private:
  const PLATFORM_SITE* previous_;
  PLATFORM_SITE site_;
};

}  // namespace sim

// In a platform service, first thing: the driver's site of this call. Tail calls inside the service do not
// matter (the address is the service's own); the driver is built without sibling calls, so its calls keep theirs.
#define PLATFORM_CALLER_SITE() ::sim::call_site_of(__builtin_return_address(0))
