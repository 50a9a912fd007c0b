// --bus-vcd: the waveform, decoded by an independent decoder (sigrok-cli's i2c decoder, which scripts/setup.sh
// installs), holds every sequence of the bus log: its START and STOP on the log's ticks, the address, direction and
// bytes of each transfer, and who acknowledged what — on a clean run and on a run with an address NAK, a data NAK,
// a stall, a stall cut off by the time-out and clock stretching.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/i2c/faulty_device.h"
#include "sim/simulation.h"
#include "tests/support/driver_image.h"
#include "tools/board/board_build.h"
#include "tools/files/bus_vcd_output.h"
#include "tools/files/sigrok_i2c.h"

namespace {

namespace fs = std::filesystem;
using sim::i2c::BusLogEntry;
using sim::i2c::FaultAction;
using sim::i2c::FaultRule;
using sim::i2c::SequenceKind;

constexpr std::uint8_t kDataBlock = 0x02;  // ST1, where every reading starts

struct WaveCase {
  const char* name;
  std::vector<FaultRule> faults;
  std::vector<NTSTATUS> statuses;  // each must appear in the bus log at least once
  bool stretched = false;          // a successful sequence longer than its bits
};

void PrintTo(const WaveCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<WaveCase> wave_cases() {
  const sim::Ticks acquiring = sim::milliseconds(50);  // after bring-up: the worker's readings
  auto reading = [&](FaultAction action, std::size_t after, sim::Ticks hold) {
    FaultRule rule;
    rule.register_address = kDataBlock;
    rule.kind = SequenceKind::write_then_read;
    rule.from = acquiring;
    rule.after = after;
    rule.count = 1;
    rule.action = action;
    rule.hold = hold;
    return rule;
  };
  FaultRule write_nak = reading(FaultAction::data_nak, 0, 0);
  write_nak.register_address.reset();
  write_nak.kind = SequenceKind::write;
  write_nak.count = 1;
  FaultRule write_stall;  // the first write of bring-up: its bytes go out, then the chip holds the clock
  write_stall.kind = SequenceKind::write;
  write_stall.count = 1;
  write_stall.action = FaultAction::stall;
  write_stall.hold = sim::milliseconds(1);
  return {
      {"clean", {}, {STATUS_SUCCESS}, false},
      {"write_stall", {write_stall}, {STATUS_SUCCESS, STATUS_IO_TIMEOUT}, false},
      {"faults",
       {reading(FaultAction::address_nak, 0, 0), reading(FaultAction::data_nak, 0, 0),
        reading(FaultAction::stall, 0, sim::milliseconds(2)), reading(FaultAction::stretch, 0, sim::microseconds(40)),
        reading(FaultAction::stall, 0, sim::milliseconds(300)), write_nak},
       {STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE, STATUS_DEVICE_PROTOCOL_ERROR, STATUS_IO_TIMEOUT},
       true},
  };
}

class BusWaveform : public ::testing::TestWithParam<WaveCase> {
 protected:
  static fs::path temp(const std::string& name) {
    return fs::path(testing::TempDir()) / fmt::format("bus_vcd_test_{}_{}", ::getpid(), name);
  }
};

// The bits of a sequence as the controller counts them: START and address per transfer, 9 a byte, the STOP.
sim::Ticks bit_time(const BusLogEntry& entry, std::size_t transfers) {
  const std::uint64_t bits = 10 * transfers + 9 * (entry.written.size() + entry.read.size()) + 1;
  return static_cast<sim::Ticks>((bits * 10'000'000 + 399'999) / 400'000);
}

TEST_P(BusWaveform, DecodesToTheBusLog) {
  const WaveCase& wave = GetParam();
  tools::BuiltBoard built = tools::build_board(tools::BoardDescription{});
  ASSERT_EQ(built.error, "");
  sim::SimulationBuild made = sim::Simulation::create(built.options);
  ASSERT_TRUE(made.simulation) << made.error;
  sim::Simulation& system = *made.simulation;
  for (const FaultRule& rule : wave.faults) system.board().faults().add_rule(rule);
  ASSERT_TRUE(system.load_shared(testsupport::driver_image()).ok());
  const fs::path vcd = temp(std::string(wave.name) + ".vcd");
  std::string error;
  std::unique_ptr<tools::BusVcdOutput> output = tools::BusVcdOutput::attach(system, vcd, error);
  ASSERT_TRUE(output) << error;
  sim::DefaultScriptOptions script;
  script.acquisition = sim::milliseconds(650);
  const sim::RunReport report = system.run_script(sim::default_script(script));
  ASSERT_EQ(output->finish(), "");
  ASSERT_EQ(report.run.outcome, sim::RunOutcome::completed) << report.run.report;

  const tools::DecodedBus decoded = tools::decode_i2c_capture(vcd, "SCL", "SDA");
  ASSERT_EQ(decoded.error, "") << "sigrok-cli is needed: scripts/setup.sh installs it";
  ASSERT_EQ(decoded.samplerate, 100'000'000u) << "10 ns a sample";
  const std::vector<BusLogEntry>& log = report.bus_log;
  ASSERT_EQ(decoded.sequences.size(), log.size());

  std::vector<NTSTATUS> seen;
  bool stretched = false;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const BusLogEntry& entry = log[i];
    const tools::DecodedSequence& sequence = decoded.sequences[i];
    SCOPED_TRACE(fmt::format("sequence {}: {}", i, sim::i2c::render_entry(entry)));
    seen.push_back(entry.status);
    EXPECT_EQ(sequence.start_sample / 10, entry.start);
    ASSERT_TRUE(sequence.stop_sample);
    EXPECT_EQ(*sequence.stop_sample, (entry.start + entry.duration) * 10);

    std::vector<std::uint8_t> written, read;
    bool reading = false;
    for (std::size_t t = 0; t < sequence.transfers.size(); ++t) {
      const tools::DecodedTransfer& transfer = sequence.transfers[t];
      const bool last_transfer = t + 1 == sequence.transfers.size();
      ASSERT_TRUE(transfer.address);
      EXPECT_EQ(*transfer.address, entry.address);
      EXPECT_TRUE(!reading || transfer.read) << "writes come before reads";
      reading = transfer.read;
      const bool refused = last_transfer && entry.status == STATUS_NO_SUCH_DEVICE;
      EXPECT_EQ(transfer.address_acknowledged, !refused);
      for (std::size_t b = 0; b < transfer.bytes.size(); ++b) {
        const bool last_byte = b + 1 == transfer.bytes.size();
        (transfer.read ? read : written).push_back(transfer.bytes[b].value);
        // A read ends with the controller's NAK; a refused write with the device's.
        const bool nak =
            transfer.read ? last_byte : last_transfer && last_byte && entry.status == STATUS_DEVICE_PROTOCOL_ERROR;
        EXPECT_EQ(transfer.bytes[b].acknowledged, !nak) << "byte " << b << " of transfer " << t;
      }
    }
    EXPECT_EQ(written, entry.written);
    EXPECT_EQ(read, entry.read);
    if (entry.status == STATUS_SUCCESS && entry.duration > bit_time(entry, sequence.transfers.size())) {
      stretched = true;
    }
  }
  for (NTSTATUS status : wave.statuses) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), status), seen.end()) << fmt::format("status {:#x}", status);
  }
  EXPECT_EQ(stretched, wave.stretched);
  fs::remove(vcd);
}

INSTANTIATE_TEST_SUITE_P(Runs, BusWaveform, ::testing::ValuesIn(wave_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
