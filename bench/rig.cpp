/*
 * Builds a board, plays one acquisition script against the driver image on it and gathers the
 * figures of that run. run() takes the board from default_board and the calls from
 * acquisition_script, loads the driver and subscribes to the samples before the script starts; the
 * subscription counts samples and reads the platform's counters at two of device 0's. Building the
 * board and loading the driver happen before the clocks are first read, so the times cover the
 * script alone. Failures end up as text in Run::problem.
 */
#include "bench/rig.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "sim/chip/field_source.h"
#include "sim/framework/framework.h"
#include "sim/kernel/kernel_objects.h"

namespace bench {

namespace {

std::filesystem::path driver_image() {
  // A variable that is set but empty counts as unset, so the path compiled in applies.
  if (const char* path = std::getenv("VY3310_IMAGE"); path != nullptr && *path != 0) return path;
  return VY3310_IMAGE_PATH;
}

// A running total over all threads of the process, so a caller subtracts two readings to get the
// cost of a stretch.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Taken from the same default description that default_board builds from, so the noise of the
// added devices follows a change there.
const double kDefaultNoiseUt = tools::BoardDescription{}.noise_ut;

// In virtual time one simulated thread runs at a time, each an OS thread handing the processor to the next. Kept
// on one processor (the threads made meanwhile inherit it), a hand-over needs no other processor to wake up and
// take the thread: on a busy machine that is most of what a switch between devices costs.
class OneProcessor {
 public:
  explicit OneProcessor(bool wanted) {
    // Leaving early keeps pinned_ false, and the destructor then touches nothing.
    if (!wanted || ::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneProcessor() {
    // Process id 0 means the calling thread, so the mask is put back correctly only if the object
    // dies on the thread that made it.
    if (pinned_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  // A copy would restore the saved mask a second time, possibly while the original still needs the
  // pin.
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace

tools::BuiltBoard default_board(std::size_t devices) {
  tools::BuiltBoard built = tools::build_board(tools::BoardDescription{});
  if (!built.error.empty() || devices <= 1) return built;
  sim::BoardConfig& board = built.options.board;
  // Copies, not references: both lists are cleared below before these templates are used.
  const sim::DeviceSlotConfig first = board.devices.front();
  const sim::I2cControllerConfig controller = board.controllers.front();
  const auto chip_from_device = sim::field::inverse(built.motion.mounting);
  board.controllers.clear();
  board.devices.clear();
  for (std::size_t index = 0; index < devices; ++index) {
    // With 6 devices, indexes 0 to 3 go on i2c1 at the first address plus 0 to 3, and indexes 4
    // and 5 open i2c2 at plus 0 and plus 1.
    if (index % kDevicesPerController == 0) {
      sim::I2cControllerConfig added = controller;
      added.name = fmt::format("i2c{}", index / kDevicesPerController + 1);
      board.controllers.push_back(added);
    }
    sim::DeviceSlotConfig slot = first;
    slot.controller = board.controllers.back().name;
    slot.address = static_cast<std::uint16_t>(first.address + index % kDevicesPerController);
    // Addresses repeat from one controller to the next, but the connection id counts on across the
    // whole board and so tells the devices apart.
    slot.connection_id = first.connection_id + index;
    // Device 0 keeps the field it was built with. The others sense the same motion through a field
    // of their own, with seed 1 + index, so device 1 uses seed 2.
    if (index > 0) {
      std::shared_ptr<sim::chip::FieldSource> field =
          std::make_shared<sim::field::MountedDeviceField>(built.motion, *chip_from_device);
      slot.chip.field = std::make_shared<sim::chip::NoisyField>(field, kDefaultNoiseUt, 1 + index);
    }
    board.devices.push_back(slot);
  }
  return built;
}

sim::Script acquisition_script(std::size_t devices, std::uint32_t interval_us, sim::Ticks acquisition) {
  using sim::Call;
  using sim::Step;
  sim::Script script;
  for (std::size_t device = 0; device < devices; ++device) {
    for (Call call : {Call::add_device, Call::initialize_device, Call::initialize_hardware,
                      Call::query_device_information, Call::get_sensor_timing}) {
      script.push_back(Step::after(0, call).on_device(device));
    }
    script.push_back(Step::after(0, Call::power_enable, 1).on_device(device));
    script.push_back(Step::after(0, Call::start_acquisition, interval_us).on_device(device));
  }
  for (std::size_t device = 0; device < devices; ++device) {
    // Only the first stop carries the acquisition time; the others follow at once. With the delay
    // on each stop, four devices at 10 s would run for 40 s.
    script.push_back(Step::after(device == 0 ? acquisition : 0, Call::stop_acquisition).on_device(device));
  }
  for (std::size_t device = 0; device < devices; ++device) {
    script.push_back(Step::after(0, Call::power_enable, 0).on_device(device));
    script.push_back(Step::after(0, Call::uninitialize_device).on_device(device));
    script.push_back(Step::after(0, Call::remove_device).on_device(device));
  }
  script.push_back(Step::after(0, Call::unload));
  return script;
}

Run run(const RunPlan& plan) {
  // Declared before the simulation so that the threads made below inherit the mask, and destroyed
  // after it.
  const OneProcessor pinned(plan.virtual_time && plan.one_processor && plan.devices > 1);
  Run result;
  result.interval = static_cast<sim::Ticks>(plan.interval_ms) * sim::kTicksPerMillisecond;
  tools::BuiltBoard built = default_board(plan.devices);
  if (!built.error.empty()) {
    result.problem = "board: " + built.error;
    return result;
  }
  built.options.platform.scheduler.mode = plan.virtual_time ? sim::TimeMode::virtual_time : sim::TimeMode::real_time;
  built.options.class_extension.keep_samples = plan.keep_records;
  sim::SimulationBuild simulation = sim::Simulation::create(built.options);
  if (!simulation.simulation) {
    result.problem = simulation.error;
    return result;
  }
  sim::Simulation& system = *simulation.simulation;
  system.board().bus_log()->keep_entries(plan.keep_records);
  {
    // The block ends the lock before the driver is loaded.
    auto lock = system.platform().scheduler().lock();
    system.platform().kernel().record_timed_waits(plan.record_timed_waits);
  }
  sim::LoadResult load = system.load_shared(driver_image());
  if (!NT_SUCCESS(load.status)) {
    result.problem = fmt::format("loading {}: {}", driver_image().string(), load.error);
    return result;
  }

  // Device 0's expected count sets the steady window: 10 % to 90 % of its samples.
  const double expected = plan.seconds * 1000.0 / std::max(1u, plan.interval_ms);
  // For 10 s at 10 ms, expected is 1000 and the window runs from sample 101 to sample 900. The max
  // below keeps the last sample after the first even in a very short run, since the handler tests
  // for the two in an else-if.
  const auto window_first = static_cast<std::size_t>(expected * 0.1) + 1;
  const auto window_last = std::max(window_first + 1, static_cast<std::size_t>(expected * 0.9));
  sim::Platform& platform = system.platform();
  const std::shared_ptr<sim::i2c::BusLog> bus_log = system.board().bus_log();
  auto counters = [&] {
    return Counters{bus_log->appended(), platform.kernel().allocations(), platform.framework().objects_created()};
  };
  std::size_t all_samples = 0;
  std::size_t window_start_samples = 0;
  sim::Subscription samples = system.events().samples.subscribe([&](const sim::CollectedSample& sample) {
    // Counted before the device filter, because the per-sample figures divide board-wide counters
    // by the samples of every device.
    ++all_samples;
    if (sample.device != 0) return;
    ++result.device0_samples;
    if (plan.record_timestamps) result.timestamps.push_back(static_cast<sim::Ticks>(sample.record.Timestamp));
    if (result.device0_samples == window_first) {
      result.window_begin = counters();
      // The opening sample is already in this count, so the window holds the samples after it up
      // to and including the closing one.
      window_start_samples = all_samples;
    } else if (result.device0_samples == window_last) {
      result.window_end = counters();
      result.window_samples = all_samples - window_start_samples;
    }
  });

  const auto interval_us = static_cast<std::uint32_t>(plan.interval_ms * 1000);
  const auto acquisition = static_cast<sim::Ticks>(std::llround(plan.seconds * sim::kTicksPerSecond));
  const sim::Script script = acquisition_script(plan.devices, interval_us, acquisition);
  const sim::Ticks simulated_start = platform.now();
  const double cpu_start = process_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  sim::RunReport report = system.run_script(script);
  const auto wall_end = std::chrono::steady_clock::now();
  result.cpu_s = process_cpu_seconds() - cpu_start;
  result.wall_s = std::chrono::duration<double>(wall_end - wall_start).count();
  result.simulated_s = static_cast<double>(platform.now() - simulated_start) / sim::kTicksPerSecond;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes. It is a peak over the life of the process, so an earlier,
  // larger run in the same process still shows here.
  result.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  samples.reset();
  result.samples = all_samples;

  // Checked from the most basic failure down, so the text names the first cause. An empty window
  // counts as a problem because callers divide by window_samples.
  if (!report.error.empty()) {
    result.problem = "script: " + report.error;
  } else if (report.run.outcome != sim::RunOutcome::completed) {
    result.problem = "the run did not complete: " + report.run.report;
  } else if (!report.clean()) {
    for (const auto& step : report.steps) {
      if (!step.ok) result.problem += fmt::format("step {} failed: {}; ", sim::call_name(step.call), step.note);
    }
    for (const auto& finding : report.findings) result.problem += finding.to_string() + "; ";
  } else if (result.window_samples == 0) {
    result.problem =
        fmt::format("device 0 delivered {} samples, too few for the steady window", result.device0_samples);
  }
  {
    // The waits are copied out under the scheduler's lock, while the simulation that holds them
    // still exists.
    auto lock = platform.scheduler().lock();
    result.waits = platform.kernel().timed_waits();
  }
  result.bus_log = std::move(report.bus_log);
  return result;
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Five values at q 0.5 give ceil(2.5) = 3, the third smallest. At q 0 the rank would be 0, and
  // the clamp lifts it to 1, the smallest value.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace bench
