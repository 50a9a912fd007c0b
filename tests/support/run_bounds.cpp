// Every simulated run of the test suite is bounded, so a runaway driver fails its test at once with the reason
// instead of running to the test's time-out. The largest run of the suite takes about 10 000 scheduler steps and
// 60 s of virtual time and holds well under a kilobyte of pool; the bounds leave a hundred times that room in
// steps and ten times in time, and a runaway meets them within a fraction of a second of wall time.
#include "sim/run_bounds.h"

namespace {

const bool kBounded = [] {
  sim::RunBounds& bounds = sim::RunBounds::process_default();
  bounds.max_time = sim::seconds(600);
  bounds.max_steps = 1'000'000;
  bounds.max_pool_bytes = 16u << 20;
  return true;
}();

}  // namespace
