// What a simulation publishes as it happens: each of its five kinds of event reaches every subscriber, one after
// the other in the order they subscribed, and is exactly what the simulation keeps of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/device_context.h"
#include "sim/chip/vy3310_registers.h"
#include "sim/simulation.h"
#include "tests/support/driver_image.h"

namespace {

// Two subscribers on one list: the time of each event each of them heard.
struct Pair {
  std::vector<sim::Ticks> first;
  std::vector<sim::Ticks> second;
};

class PublishedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulationOptions options;
    options.class_extension.client_context_size = sizeof(DEVICE_CONTEXT);
    sim::SimulationBuild built = sim::Simulation::create(options);
    ASSERT_TRUE(built.simulation) << built.error;
    sim_ = std::move(built.simulation);
    // One reading's data block stalls, so the driver prints a line too.
    sim::i2c::FaultRule stall;
    stall.register_address = sim::chip::vy3310::kStatus1;
    stall.from = sim::milliseconds(500);
    stall.count = 1;
    stall.action = sim::i2c::FaultAction::stall;
    stall.hold = sim::milliseconds(300);
    sim_->board().faults(0).add_rule(stall);
    ASSERT_TRUE(sim_->load_shared(testsupport::driver_image()).ok());
  }

  // Two subscribers on `list`, each noting the time `time_of` gives each event.
  template <typename Event, typename TimeOf>
  void watch(const char* name, sim::Subscribers<Event>& list, Pair& pair, TimeOf time_of) {
    for (int index = 0; index < 2; ++index) {
      std::vector<sim::Ticks>& times = index == 0 ? pair.first : pair.second;
      subscriptions_.push_back(list.subscribe([this, name, index, &times, time_of](const Event& event) {
        times.push_back(time_of(event));
        calls_.push_back(std::string(name) + (index == 0 ? " first" : " second"));
      }));
    }
  }

  sim::RunReport run() {
    sim::DefaultScriptOptions script;
    script.acquisition = sim::seconds(1);
    return sim_->run_script(sim::default_script(script));
  }

  std::unique_ptr<sim::Simulation> sim_;
  std::vector<sim::Subscription> subscriptions_;
  std::vector<std::string> calls_;  // every call of a subscriber, in order
};

TEST_F(PublishedEvents, EachKindReachesBothSubscribersInOrderAndMatchesWhatIsKept) {
  sim::SimulationEvents& events = sim_->events();
  Pair samples, transfers, debug_lines, bus_log, wire;
  watch("samples", events.samples, samples, [](const sim::CollectedSample& sample) { return sample.time; });
  watch("transfers", events.transfers, transfers,
        [](const sim::Platform::TransferObservation& seen) { return seen.start; });
  watch("debug_lines", events.debug_lines, debug_lines, [](const sim::DebugRecord& line) { return line.time; });
  watch("bus_log", events.bus_log, bus_log, [](const sim::i2c::BusLogEntry& entry) { return entry.start; });
  watch("wire", events.wire, wire, [](const sim::i2c::SequenceOnWire& sequence) { return sequence.start; });
  const sim::RunReport report = run();
  ASSERT_TRUE(report.error.empty()) << report.error;

  std::vector<sim::Ticks> kept_samples, kept_entries, kept_lines;
  for (const auto& sample : report.samples) kept_samples.push_back(sample.time);
  for (const auto& entry : report.bus_log) kept_entries.push_back(entry.start);
  for (const auto& line : report.debug) kept_lines.push_back(line.time);
  ASSERT_FALSE(kept_samples.empty());
  ASSERT_FALSE(kept_lines.empty()) << "the stalled reading is reported";
  struct Expected {
    const char* name;
    const Pair& heard;
    const std::vector<sim::Ticks>& kept;
  };
  const Expected expected[] = {{"samples", samples, kept_samples},
                               {"transfers", transfers, kept_entries},
                               {"debug_lines", debug_lines, kept_lines},
                               {"bus_log", bus_log, kept_entries},
                               {"wire", wire, kept_entries}};
  for (const Expected& row : expected) {
    EXPECT_EQ(row.heard.first, row.kept) << row.name;
    EXPECT_EQ(row.heard.second, row.kept) << row.name;
  }
  // Each event goes to the first subscriber and at once to the second, before anything else happens.
  ASSERT_EQ(calls_.size() % 2, 0u);
  for (std::size_t index = 0; index + 1 < calls_.size(); index += 2) {
    ASSERT_TRUE(calls_[index].ends_with(" first")) << index << ": " << calls_[index];
    ASSERT_EQ(calls_[index + 1], calls_[index].substr(0, calls_[index].size() - 6) + " second") << index;
  }
}

TEST_F(PublishedEvents, AnEndedSubscriptionHearsNothingMore) {
  Pair samples;
  watch("samples", sim_->events().samples, samples, [](const sim::CollectedSample& sample) { return sample.time; });
  subscriptions_.front().reset();
  const sim::RunReport report = run();
  EXPECT_TRUE(samples.first.empty());
  EXPECT_EQ(samples.second.size(), report.samples.size());
  EXPECT_FALSE(report.samples.empty());
}

}  // namespace
