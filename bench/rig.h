// What the benchmarks run: the driver image on the default board (or on a board with several copies of its device),
// in virtual or real time, with what a benchmark reads of the run — the samples' timestamps, the worker's timed
// waits, the wall and processor time of the script, and counters over a steady stretch of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel/kernel_objects.h"
#include "sim/simulation.h"
#include "tools/board/board_build.h"

namespace bench {

// The chip answers at one of four addresses (0x0C..0x0F); a board with more devices has one I2C controller per four.
constexpr std::size_t kDevicesPerController = 4;

// The built-in default board of vy3310sim, with `devices` copies of its device: four to a controller at the chip's
// four addresses, each with its own connection id and noise seed. Device 0 is the default board's own device.
tools::BuiltBoard default_board(std::size_t devices);

// Every device added, initialized, queried, powered and started in turn; acquisition for `acquisition`; then each
// stopped, powered off, uninitialized and removed; the driver unloaded.
sim::Script acquisition_script(std::size_t devices, std::uint32_t interval_us, sim::Ticks acquisition);

struct RunPlan {
  std::size_t devices = 1;
  bool virtual_time = true;
  unsigned interval_ms = 10;
  double seconds = 1.0;             // of acquisition
  bool keep_records = false;        // keep every sample and bus transfer (as vy3310sim run does); off: count them
  bool record_timed_waits = false;  // the kernel notes each timed wait's deadline and wake-up
  bool record_timestamps = false;   // device 0's sample timestamps
  // Virtual time with several devices: the run's threads kept on the processor it starts on (one device's run
  // has one thread at work and needs no hand-over).
  bool one_processor = true;
};

// Counts the platform keeps, read at one sample.
struct Counters {
  std::uint64_t bus_transactions = 0;   // sequences on every controller
  std::uint64_t pool_allocations = 0;   // ExAllocatePoolWithTag blocks
  std::uint64_t framework_objects = 0;  // objects the framework made (a request per transfer, say)
};

struct Run {
  std::string problem;      // empty when the run was clean: it completed, every step ok, no verifier finding
  double wall_s = 0;        // the script's wall time
  double cpu_s = 0;         // processor time of the whole process (user + system) during the script
  double simulated_s = 0;   // simulated time the script took
  double peak_rss_mb = 0;   // the process's peak resident memory when the script ended
  std::size_t samples = 0;  // from every device
  std::size_t device0_samples = 0;
  std::vector<sim::Ticks> timestamps;          // device 0's, when recorded
  std::vector<sim::TimedWait> waits;           // when recorded
  std::vector<sim::i2c::BusLogEntry> bus_log;  // when kept
  // Between device 0's samples at 10 % and 90 % of the run: counters at both ends, and the samples (of every
  // device) in between.
  Counters window_begin, window_end;
  std::size_t window_samples = 0;
  sim::Ticks interval = 0;  // the sampling interval, 100-ns units
};

Run run(const RunPlan& plan);

// The value at fraction q (0..1) of the sorted values (nearest rank); 0 for none.
double percentile(std::vector<double> values, double q);

}  // namespace bench
