// What every fuzz target shares: a fresh simulated platform per input, driver code run on a simulated thread, and
// a stop with a message when an input breaks what the target checks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "sim/platform.h"

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

inline void check(bool condition, const std::string& what) {
  if (!condition) fail(what);
}

// Runs body on a simulated thread of the platform; a hang is a failure.
inline void run(sim::Platform& platform, std::function<void()> body) {
  const sim::RunResult result = platform.scheduler().run("fuzz", std::move(body));
  check(result.outcome != sim::RunOutcome::hang, "hang: " + result.report);
}

// The platform's end-of-life checks: a leaked block or any other finding is a failure.
inline void check_clean(sim::Platform& platform) {
  platform.check_teardown();
  check(platform.verifier().clean(), platform.verifier().report_text());
}

}  // namespace fuzz
