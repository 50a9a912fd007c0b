// vy3310bench: the driver image on simulated boards, measured. Each benchmark runs once (a run is long enough to
// average over itself) and reports its figures as counters; scripts/bench.sh turns them into one table.
//
//   virtual_speed/devices:D/sim_s:S[/kept]  one board with D devices at 100 Hz for S simulated seconds in virtual
//                                           time: simulated seconds per wall second ("kept": every sample and bus
//                                           transfer kept, as vy3310sim run does; else they are counted)
//   driver_cost/sim_s:S                     one device at 100 Hz in virtual time: bus transactions, pool
//                                           allocations and framework objects per sample over the steady middle
//                                           of the run, the bus time of one reading and the rate achieved
//   realtime/interval_ms:I/seconds:S        one device in real time: the lateness of each timed wake-up of the
//                                           worker and of each sample's timestamp against the grid point it
//                                           waited for, the drift against the same run in virtual time, and the
//                                           processor time used
//
// --smoke registers short versions of each, for a check that they run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench/rig.h"
#include "sim/chip/vy3310_registers.h"
#include "sim/i2c/bus_timing.h"

namespace {

constexpr double kTicksPerMicrosecond = static_cast<double>(sim::kTicksPerMicrosecond);

bool report_problem(benchmark::State& state, const bench::Run& run) {
  if (run.problem.empty()) return false;
  state.SkipWithError(run.problem.c_str());
  return true;
}

void virtual_speed(benchmark::State& state, std::size_t devices, double seconds, bool keep) {
  for (auto _ : state) {
    bench::Run run = bench::run({devices, true, 10, seconds, keep, false, false});
    if (report_problem(state, run)) return;
    state.SetIterationTime(run.wall_s);
    state.counters["sim_s_per_wall_s"] = run.simulated_s / run.wall_s;
    state.counters["wall_s"] = run.wall_s;
    state.counters["simulated_s"] = run.simulated_s;
    state.counters["peak_rss_mb"] = run.peak_rss_mb;
    state.counters["samples"] = static_cast<double>(run.samples);
    state.counters["samples_per_wall_s"] = static_cast<double>(run.samples) / run.wall_s;
    state.counters["wall_s_per_device_hour"] = run.wall_s / (static_cast<double>(devices) * run.simulated_s / 3600.0);
  }
}

// The bits of one reading on the bus: address, register; address, eight data bytes (each byte with its acknowledge
// bit). Around them a START, a repeated START and a STOP with the hold and set-up times of the bus's mode.
constexpr double kReadingBits = (9 + 9) + (9 + 8 * 9);

// The START (SDA falls 10 ns in, then the hold), the repeated START (an SCL low phase, the set-up, the hold) and
// the STOP (an SCL low phase, the set-up) of one reading, in microseconds.
double reading_conditions_us(std::uint32_t clock_hz) {
  const sim::i2c::BusTiming timing = sim::i2c::bus_timing(clock_hz);
  const std::int64_t units = 1 + timing.condition(timing.start_hold) + timing.low_phase() +
                             timing.condition(timing.restart_setup) + timing.condition(timing.start_hold) +
                             timing.low_phase() + timing.condition(timing.stop_setup);
  return static_cast<double>(units) / 100.0;
}

void driver_cost(benchmark::State& state, double seconds) {
  for (auto _ : state) {
    bench::Run run = bench::run({1, true, 10, seconds, true, false, true});
    if (report_problem(state, run)) return;
    state.SetIterationTime(run.wall_s);
    const auto per_sample = [&](std::uint64_t begin, std::uint64_t end) {
      return static_cast<double>(end - begin) / static_cast<double>(run.window_samples);
    };
    state.counters["samples"] = static_cast<double>(run.samples);
    state.counters["window_samples"] = static_cast<double>(run.window_samples);
    state.counters["bus_transactions_per_sample"] =
        per_sample(run.window_begin.bus_transactions, run.window_end.bus_transactions);
    state.counters["pool_allocations_per_sample"] =
        per_sample(run.window_begin.pool_allocations, run.window_end.pool_allocations);
    state.counters["framework_objects_per_sample"] =
        per_sample(run.window_begin.framework_objects, run.window_end.framework_objects);

    // The readings' bus time as the bus log recorded it, and the rate the driver achieved.
    double reading_ticks = 0;
    std::size_t readings = 0;
    for (const auto& entry : run.bus_log) {
      if (entry.register_address() == sim::chip::vy3310::kStatus1 &&
          entry.read.size() == sim::chip::vy3310::kDataLength) {
        reading_ticks += static_cast<double>(entry.duration);
        ++readings;
      }
    }
    const tools::BuiltBoard board = bench::default_board(1);
    const double clock_hz = board.options.board.controllers.front().clock_hz;
    const double period_ticks = static_cast<double>(board.options.board.devices.front().chip.measurement_period);
    state.counters["reading_bus_us"] = readings == 0 ? 0 : reading_ticks / static_cast<double>(readings) / 10.0;
    state.counters["reading_bits_at_clock_us"] = kReadingBits / clock_hz * 1e6;
    state.counters["reading_conditions_us"] = reading_conditions_us(static_cast<std::uint32_t>(clock_hz));
    state.counters["chip_rate_hz"] = static_cast<double>(sim::kTicksPerSecond) / period_ticks;
    const auto& stamps = run.timestamps;
    state.counters["sample_rate_hz"] = stamps.size() < 2
                                           ? 0
                                           : static_cast<double>(stamps.size() - 1) * sim::kTicksPerSecond /
                                                 static_cast<double>(stamps.back() - stamps.front());
  }
}

struct GridFigures {
  std::vector<double> wake_us;   // woke - deadline, for the waits that timed out
  std::vector<double> stamp_us;  // sample timestamp - the deadline of the wait before it
  double mean_period_us = 0;     // between the first and the last sample
  double phase_drift_us = 0;     // how far the last deadline is off the first one's grid (fixed-grid intervals)
  double grid_points_lost = 0;   // grid points between the first and last deadline with no wake-up for them
};

GridFigures grid_figures(const bench::Run& run) {
  GridFigures figures;
  std::size_t next_wait = 0;
  std::vector<const sim::TimedWait*> used;
  for (sim::Ticks stamp : run.timestamps) {
    const sim::TimedWait* before = nullptr;
    while (next_wait < run.waits.size() && run.waits[next_wait].woke <= stamp) before = &run.waits[next_wait++];
    if (before == nullptr || !before->timed_out) continue;
    figures.stamp_us.push_back(static_cast<double>(stamp - before->deadline) / kTicksPerMicrosecond);
    used.push_back(before);
  }
  for (const auto& wait : run.waits) {
    if (wait.timed_out)
      figures.wake_us.push_back(static_cast<double>(wait.woke - wait.deadline) / kTicksPerMicrosecond);
  }
  const auto& stamps = run.timestamps;
  if (stamps.size() >= 2) {
    figures.mean_period_us = static_cast<double>(stamps.back() - stamps.front()) /
                             static_cast<double>(stamps.size() - 1) / kTicksPerMicrosecond;
  }
  if (used.size() >= 2) {
    const double span = static_cast<double>(used.back()->deadline - used.front()->deadline);
    const double periods = std::round(span / static_cast<double>(run.interval));
    figures.phase_drift_us = (span - periods * static_cast<double>(run.interval)) / kTicksPerMicrosecond;
    figures.grid_points_lost = periods - static_cast<double>(used.size() - 1);
  }
  return figures;
}

void realtime(benchmark::State& state, unsigned interval_ms, double seconds) {
  for (auto _ : state) {
    // The same run in virtual time first: the ideal the real-time run is held against.
    bench::Run ideal = bench::run({1, true, interval_ms, seconds, false, true, true});
    if (report_problem(state, ideal)) return;
    bench::Run run = bench::run({1, false, interval_ms, seconds, false, true, true});
    if (report_problem(state, run)) return;
    state.SetIterationTime(run.wall_s);
    const GridFigures real = grid_figures(run);
    const GridFigures virt = grid_figures(ideal);
    state.counters["wake_p50_us"] = bench::percentile(real.wake_us, 0.50);
    state.counters["wake_p99_us"] = bench::percentile(real.wake_us, 0.99);
    state.counters["wake_max_us"] = bench::percentile(real.wake_us, 1.0);
    state.counters["stamp_p50_us"] = bench::percentile(real.stamp_us, 0.50);
    state.counters["stamp_p99_us"] = bench::percentile(real.stamp_us, 0.99);
    state.counters["stamp_max_us"] = bench::percentile(real.stamp_us, 1.0);
    state.counters["virtual_wake_max_us"] = bench::percentile(virt.wake_us, 1.0);
    state.counters["virtual_stamp_p50_us"] = bench::percentile(virt.stamp_us, 0.50);
    state.counters["samples"] = static_cast<double>(run.device0_samples);
    state.counters["virtual_samples"] = static_cast<double>(ideal.device0_samples);
    state.counters["mean_period_us"] = real.mean_period_us;
    state.counters["virtual_mean_period_us"] = virt.mean_period_us;
    state.counters["phase_drift_us"] = real.phase_drift_us;
    state.counters["grid_points_lost"] = real.grid_points_lost;
    state.counters["virtual_grid_points_lost"] = virt.grid_points_lost;
    state.counters["cpu_share"] = run.cpu_s / run.wall_s;
    state.counters["wall_s"] = run.wall_s;
  }
}

template <typename... Args>
void add(const std::string& name, void (*function)(benchmark::State&, Args...), Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), function, args...)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void register_benchmarks(bool smoke) {
  struct Speed {
    std::size_t devices;
    double seconds;
    bool keep;
  };
  // 64 devices run for a tenth of an hour (6.4 device-hours), to keep the whole run within minutes. The smoke
  // versions keep the ratios of the full ones small: 2 and 4 times the devices or the time.
  const std::vector<Speed> speeds = smoke ? std::vector<Speed>{{1, 10, false}, {2, 10, false}, {4, 10, false},
                                                               {1, 20, false}, {1, 40, false}, {1, 10, true}}
                                          : std::vector<Speed>{{1, 3600, false},  {8, 3600, false},   {64, 360, false},
                                                               {1, 36000, false}, {1, 360000, false}, {1, 3600, true}};
  for (const Speed& speed : speeds) {
    add(fmt::format("virtual_speed/devices:{}/sim_s:{}{}", speed.devices, speed.seconds, speed.keep ? "/kept" : ""),
        virtual_speed, speed.devices, speed.seconds, speed.keep);
  }
  for (double seconds : smoke ? std::vector<double>{10, 20} : std::vector<double>{60, 120, 600}) {
    add(fmt::format("driver_cost/sim_s:{}", seconds), driver_cost, seconds);
  }
  const double realtime_seconds = smoke ? 1 : 30;
  for (unsigned interval : {10u, 100u}) {
    add(fmt::format("realtime/interval_ms:{}/seconds:{}", interval, realtime_seconds), realtime, interval,
        realtime_seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool smoke = false;
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--smoke") == 0) {
      smoke = true;
    } else {
      argv[kept++] = argv[index];
    }
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  register_benchmarks(smoke);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
