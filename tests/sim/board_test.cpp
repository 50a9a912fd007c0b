// The board: what the default one holds, configurations it refuses, and the driver on it from load to unload:
// the default run's samples, the resource lists behind its connection set-up, the firmware's rotation, a second
// device and the fault layer.
#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "driver/device_context.h"
#include "sim/board/i2c_connection.h"
#include "sim/chip/vy3310_registers.h"
#include "sim/framework/framework.h"
#include "sim/simulation.h"
#include "tests/support/calibration_double.h"

// The image's entry point, the loader stub of platform/image_entry.cpp, as linked into this program.
extern "C" NTSTATUS NTAPI FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

namespace vy3310 = sim::chip::vy3310;

using sim::Call;
using sim::Step;

// The 64-bit id is 0x00000001000000ab. The descriptor carries it as two 32-bit halves, and the
// resource hub path spells it in 16 hex digits.
constexpr std::uint64_t kId = sim::kDefaultConnectionId;

// Compares the whole structure, including the parts of the union that the descriptor's type does
// not use, so both descriptors must have been filled in the same way throughout.
bool same_descriptor(const CM_PARTIAL_RESOURCE_DESCRIPTOR& a, const CM_PARTIAL_RESOURCE_DESCRIPTOR& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(DefaultBoard, IsOneVy3310At0x0COnA400kHzControllerBehindAFaultLayer) {
  sim::Platform platform;
  // An empty configuration means the default board. A refusal leaves the board pointer null and
  // puts the reason in error, so the pointer must be checked before it is used.
  sim::BoardBuild built = sim::Board::build(platform, {});
  ASSERT_TRUE(built.board) << built.error;
  sim::Board& board = *built.board;
  ASSERT_EQ(board.device_count(), 1u);
  ASSERT_NE(board.controller("i2c1"), nullptr);
  EXPECT_EQ(board.controller("i2c1")->clock_hz(), 400'000u);
  // The controller and the board share one log object; the entry count at the end of this test
  // relies on that.
  EXPECT_EQ(board.controller("i2c1")->log(), board.bus_log());
  ASSERT_NE(board.chip(0), nullptr);
  // The fault layer wraps the device, which is how a rule added to it can act before the chip sees
  // the transfer.
  EXPECT_EQ(board.faults(0).inner(), board.device(0));

  std::uint8_t pointer = vy3310::kWia;
  std::uint8_t identity = 0;
  // A register read takes two parts in one execution: a write that sets the register pointer, then
  // a read from there. The transfers refer to the two variables above, so those must outlive the
  // calls, and the identity is written straight into its variable.
  sim::i2c::Transfer read[] = {{sim::i2c::Direction::write, {&pointer, 1}},
                               {sim::i2c::Direction::read, {&identity, 1}}};
  EXPECT_EQ(board.controller("i2c1")->execute(0x0C, read, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(identity, vy3310::kIdentity);
  // No register address is set, and the rule still hits the same read that succeeded a moment ago.
  // A refused address means that nobody answered, hence STATUS_NO_SUCH_DEVICE.
  sim::i2c::FaultRule refuse;
  refuse.action = sim::i2c::FaultAction::address_nak;
  board.faults(0).add_rule(refuse);
  EXPECT_EQ(board.controller("i2c1")->execute(0x0C, read, 0).status, STATUS_NO_SUCH_DEVICE);
  // The refused transfer is logged as well as the successful one.
  EXPECT_EQ(board.bus_log()->size(), 2u);
}

TEST(DefaultBoard, ItsChipReportsMisuseToTheBoardsPlatform) {
  sim::Platform platform;
  sim::BoardBuild built = sim::Board::build(platform, {});
  ASSERT_TRUE(built.board) << built.error;
  sim::i2c::Controller& controller = *built.board->controller("i2c1");
  // Writes one mode to the control register at a given simulated time. Both writes succeed on the
  // bus, so the status cannot show whether the chip accepted the mode; the findings do that.
  auto write_mode = [&](std::uint8_t mode, sim::Ticks at) {
    std::uint8_t bytes[] = {vy3310::kCntl1, mode};
    sim::i2c::Transfer write[] = {{sim::i2c::Direction::write, bytes}};
    return controller.execute(0x0C, write, at).status;
  };
  EXPECT_EQ(write_mode(vy3310::kMeasure, sim::milliseconds(1)), STATUS_SUCCESS);
  EXPECT_TRUE(platform.verifier().findings().empty()) << platform.verifier().report_text();
  // A mode straight after another, without power-down between: acknowledged, refused, and reported.
  EXPECT_EQ(write_mode(vy3310::kFuseAccess, sim::milliseconds(2)), STATUS_SUCCESS);
  // Taking the findings also removes them from the verifier, which is why it is clean at the end
  // although an error was reported. The chip keeps its own list, which still holds the finding.
  const std::vector<sim::Finding> findings = platform.verifier().take("chip.");
  ASSERT_EQ(findings.size(), 1u) << platform.verifier().report_text();
  EXPECT_EQ(findings[0].rule, "chip.mode_without_power_down");
  EXPECT_EQ(findings[0].severity, sim::Severity::error);
  EXPECT_EQ(built.board->chip(0)->findings().size(), 1u);
  EXPECT_TRUE(platform.verifier().clean());
}

TEST(DefaultBoard, PublishesTheConnectionUnderItsResourceHubPathAndWithdrawsIt) {
  sim::Platform platform;
  {
    sim::BoardBuild built = sim::Board::build(platform, {});
    ASSERT_TRUE(built.board) << built.error;
    // The high half of the id comes first, then the low half, each as eight lower-case hex digits.
    EXPECT_EQ(built.board->connection_path(0), u"\\Device\\RESOURCE_HUB\\00000001000000ab");
    auto target = platform.framework().resolve_name(built.board->connection_path(0));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->describe(), "I2C device 0x0c on i2c1");
    // A neighbouring id resolves to nothing, so the lookup goes by the exact path and not by the
    // device name in front of it.
    EXPECT_EQ(platform.framework().resolve_name(sim::resource_hub_path(kId + 1)), nullptr);
  }
  // The board was destroyed at the end of the block above while the platform lives on. Its name
  // must be gone by then, or the platform would hand out a target whose board no longer exists.
  EXPECT_EQ(platform.framework().resolve_name(sim::resource_hub_path(kId)), nullptr);
}

TEST(DefaultBoard, HandsOverItsI2cConnectionAndItsInterruptAndAnswersRotmWithTheIdentity) {
  sim::Platform platform;
  sim::BoardBuild built = sim::Board::build(platform, {});
  ASSERT_TRUE(built.board) << built.error;
  const auto& translated = built.board->translated_resources(0);
  ASSERT_EQ(translated.size(), 2u);
  // The expected values are written as numbers on purpose of the check: they are what a driver
  // finds in the descriptor, so a wrongly defined constant would not go unnoticed.
  EXPECT_EQ(translated[0].Type, 0x84);
  EXPECT_EQ(translated[0].u.Connection.Class, 2);
  EXPECT_EQ(translated[0].u.Connection.Type, 1);
  EXPECT_EQ(translated[0].u.Connection.IdLowPart, 0x000000ABu);
  EXPECT_EQ(translated[0].u.Connection.IdHighPart, 0x00000001u);
  EXPECT_EQ(translated[1].Type, 2);
  const auto& raw = built.board->raw_resources(0);
  ASSERT_EQ(raw.size(), translated.size());
  // Raw and translated lists agree entry by entry. The sizes are asserted first because the loop
  // indexes both lists by the length of one.
  for (std::size_t index = 0; index < raw.size(); ++index) EXPECT_TRUE(same_descriptor(raw[index], translated[index]));
  ASSERT_NE(built.board->acpi(0), nullptr);
  // The lookup throws if the method is absent, which fails the test, so no separate check is
  // needed.
  EXPECT_EQ(built.board->acpi(0)->firmware().methods.at("ROTM"),
            sim::acpi::AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"}));
  // The lower device and the ACPI handler are the same object: requests sent down the device's
  // stack reach this handler.
  EXPECT_EQ(built.board->lower_device(0).get(), built.board->acpi(0));
}

struct RefusedBoard {
  const char* name;
  // Edits a default configuration in place, so each case names just what makes it invalid.
  std::function<void(sim::BoardConfig&)> change;
  // The complete message, compared for equality, so any change of wording in the board's check
  // must be made here too.
  const char* error;
};

class BoardRefused : public ::testing::TestWithParam<RefusedBoard> {};

TEST_P(BoardRefused, IsAClearErrorAndBuildsNothing) {
  sim::SimulationOptions options;
  GetParam().change(options.board);
  // The same configuration goes through the check alone, through the simulation and through a
  // direct build. The simulation adds its own prefix to the message, while the check returns it
  // bare.
  EXPECT_EQ(sim::check_board(options.board), GetParam().error);
  sim::SimulationBuild built = sim::Simulation::create(options);
  EXPECT_EQ(built.simulation, nullptr);
  EXPECT_EQ(built.error, std::string("the board was refused: ") + GetParam().error);
  sim::Platform platform;  // the refused simulation left no platform behind
  // The direct build must refuse as well, and must do so before publishing a connection name,
  // which the last line looks up.
  EXPECT_EQ(sim::Board::build(platform, options.board).board, nullptr);
  EXPECT_EQ(platform.framework().resolve_name(sim::resource_hub_path(kId)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, BoardRefused,
    ::testing::Values(RefusedBoard{"UnknownController", [](auto& b) { b.devices[0].controller = "i2c7"; },
                                   "device 0 is on controller \"i2c7\", which the board does not have"},
                      RefusedBoard{"TwoControllersOfOneName",
                                   [](auto& b) {
                                     // The clock differs from the first controller's, so the name
                                     // alone makes the two clash.
                                     b.controllers.push_back({"i2c1", 100'000});
                                   },
                                   "two controllers are named \"i2c1\""},
                      RefusedBoard{"UnnamedController", [](auto& b) { b.controllers[0].name.clear(); },
                                   "a controller has no name"},
                      RefusedBoard{"TwoDevicesAtOneAddress",
                                   [](auto& b) {
                                     b.devices.push_back({});
                                     // A second default device repeats both the address and the
                                     // connection id of the first. Changing the id leaves the
                                     // address as the one conflict, and so as the one possible
                                     // error.
                                     b.devices[1].connection_id = kId + 1;
                                   },
                                   "device 1 is at address 0x0c of \"i2c1\", where another device is"},
                      RefusedBoard{"TwoDevicesWithOneConnection",
                                   [](auto& b) {
                                     b.devices.push_back({});
                                     // The reverse of the case above: with its own address, the
                                     // second device clashes by connection id alone.
                                     b.devices[1].address = 0x0D;
                                   },
                                   "device 1 has connection id 0x00000001000000ab, which another device has"},
                      RefusedBoard{"AddressBeyondTenBits", [](auto& b) { b.devices[0].address = 0x400; },
                                   "device 0 has address 0x400, beyond 10 bits"}),
    [](const auto& info) { return info.param.name; });

// The driver, as linked into this program, on a board; the verifier is checked when the test ends.
class DriverOnBoard : public ::testing::Test {
 protected:
  // The calibration double outlives a single test, so it is replaced by a fresh one here.
  // Otherwise one test's state would leak into the next.
  void SetUp() override { testsupport::calibration() = testsupport::CalibrationDouble{}; }
  void TearDown() override {
    // No simulation exists if start() failed or was not called, and then there is nothing to
    // check.
    if (!sim_) return;
    // The teardown check comes first, so that anything it reports is already in the verifier when
    // the next line asks whether it is clean.
    sim_->check_teardown();
    EXPECT_TRUE(sim_->platform().verifier().clean()) << sim_->platform().verifier().report_text();
  }

  // Builds the simulation and loads the driver (linked into this program: its DEVICE_CONTEXT is the client's).
  void start(sim::SimulationOptions options = {}) {
    // The class extension must reserve room for the driver's own DEVICE_CONTEXT. Its size is known
    // here because the driver is compiled into this program, and it overrides whatever the
    // caller's options hold.
    options.class_extension.client_context_size = sizeof(DEVICE_CONTEXT);
    sim::SimulationBuild built = sim::Simulation::create(std::move(options));
    // A failed assertion in a helper leaves the helper, not the test. The null check in TearDown
    // covers the case where no simulation was stored.
    ASSERT_TRUE(built.simulation) << built.error;
    sim_ = std::move(built.simulation);
    // Loads the driver through its entry point in this program, so no image file is involved.
    sim::LoadResult loaded = sim_->load_static(&FxDriverEntry);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
  }

  std::unique_ptr<sim::Simulation> sim_;
};

// A tick is 100 ns, so this is 255 us, or 102 clock periods of 2.5 us.
constexpr sim::Ticks kReadingTime = 2550;  // the 8-byte data block at 400 kHz
constexpr sim::Ticks kDataReadyPause = sim::milliseconds(5);
constexpr sim::Ticks kBusFree = 13;  // 1.3 us at 400 kHz: a START right after a STOP waits this long

TEST_F(DriverOnBoard, TheDefaultRunDeliversSamplesOnThe100msGrid) {
  start();
  sim::RunReport report = sim_->run_script(sim::default_script());
  EXPECT_TRUE(report.clean()) << sim_->platform().verifier().report_text();
  ASSERT_EQ(report.steps.size(), 12u);
  // The times of the steps anchor all the expectations below. Step 7 follows one second after the
  // start and bounds the run of samples.
  const sim::Ticks started = report.steps[6].time;  // start_acquisition
  EXPECT_EQ(report.steps[7].time, started + sim::seconds(1));
  // The chip's first measurement completes 10 ms after power-up put it in measurement mode, just before the
  // start: the first reading finds DRDY clear twice, pausing 5 ms each time. Every later reading is on the grid.
  // The reading due with the stop is not taken. The first read follows the power-up's last write at once, so its
  // START waits the bus-free time.
  ASSERT_EQ(report.samples.size(), 10u);
  // In ticks this is 13 + 2 * (2550 + 50000) + 2550 = 107663, about 10.8 ms after the start. The
  // two bracketed rounds are the readings that find no data, and the last 2550 is the reading that
  // succeeds.
  EXPECT_EQ(report.samples[0].record.Timestamp,
            started + kBusFree + 2 * (kReadingTime + kDataReadyPause) + kReadingTime);
  for (std::size_t k = 1; k < report.samples.size(); ++k) {
    // The grid counts from the start, not from the previous sample, so the late first sample does
    // not shift the others. Sample 9 is stamped 9,002,550 ticks after the start, before the stop
    // at 10,000,000, which makes ten samples with sample 0.
    EXPECT_EQ(report.samples[k].record.Timestamp,
              started + static_cast<sim::Ticks>(k) * sim::milliseconds(100) + kReadingTime)
        << "sample " << k;
  }
  for (const auto& sample : report.samples) {
    // A sample is delivered at the simulated moment it is stamped with; no time passes between the
    // two.
    EXPECT_EQ(sample.time, static_cast<sim::Ticks>(sample.record.Timestamp));
    EXPECT_TRUE(sample.accepted);
    // Samples come from a system thread and not from the thread that makes the script's calls.
    EXPECT_EQ(sample.thread, "system thread 1");
    // The default chip measures (0, 24, -42) uT; the identity rotation leaves it so.
    EXPECT_FLOAT_EQ(sample.record.Field[0], 0.0f);
    EXPECT_FLOAT_EQ(sample.record.Field[1], 24.0f);
    EXPECT_FLOAT_EQ(sample.record.Field[2], -42.0f);
  }
  EXPECT_EQ(report.debug.size(), 0u) << sim_->platform().debug_text();
  EXPECT_FALSE(report.bus_log.empty());
}

TEST_F(DriverOnBoard, TheFirmwaresRotationTurnsTheSamples) {
  sim::SimulationOptions options;
  // Each row of the matrix yields one output axis. From the chip's (0, 24, -42) the first row
  // picks y, giving 24, the second gives minus x, which is 0, and the third keeps z at -42.
  options.board.devices[0].firmware =
      sim::acpi::Firmware::with_rotm(sim::acpi::AcpiValue::strings({"0 1 0", "-1 0 0", "0 0 1"}));
  start(std::move(options));
  sim::RunReport report = sim_->run_script(sim::default_script({20'000, sim::milliseconds(100), 0}));
  EXPECT_TRUE(report.clean()) << sim_->platform().verifier().report_text();
  // Without this check the loop would pass on an empty list and prove nothing.
  ASSERT_FALSE(report.samples.empty());
  for (const auto& sample : report.samples) {
    EXPECT_FLOAT_EQ(sample.record.Field[0], 24.0f);
    EXPECT_FLOAT_EQ(sample.record.Field[1], 0.0f);
    EXPECT_FLOAT_EQ(sample.record.Field[2], -42.0f);
  }
}

TEST_F(DriverOnBoard, FirmwareWithoutRotmLeavesTheSamplesUnrotated) {
  sim::SimulationOptions options;
  options.board.devices[0].firmware = sim::acpi::Firmware{};
  // No component is zero here, unlike in the default field, so an x that was lost or zeroed would
  // show.
  options.board.devices[0].chip.field = std::make_shared<sim::chip::ConstantField>(9.0, 24.0, -42.0);
  start(std::move(options));
  sim::RunReport report = sim_->run_script(sim::default_script({20'000, sim::milliseconds(100), 0}));
  EXPECT_TRUE(report.clean()) << sim_->platform().verifier().report_text();
  ASSERT_FALSE(report.samples.empty());
  EXPECT_FLOAT_EQ(report.samples[0].record.Field[0], 9.0f);
  // 0xc0000034 is STATUS_OBJECT_NAME_NOT_FOUND, the ACPI handler's answer for a method the
  // firmware lacks. The driver logs the failure and carries on, so the samples arrive unrotated
  // and the run counts as clean.
  EXPECT_NE(sim_->platform().debug_text().find("InitTransformationMatrix() failed 0xc0000034"), std::string::npos)
      << sim_->platform().debug_text();
}

// Starts from a valid I2C descriptor and replaces class and type while keeping the id the board
// publishes. A refusal can then be due to those two fields alone, not to a name that does not
// resolve.
CM_PARTIAL_RESOURCE_DESCRIPTOR connection(UCHAR connection_class, UCHAR type, std::uint64_t id = kId) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = sim::i2c_connection_descriptor(id);
  descriptor.u.Connection.Class = connection_class;
  descriptor.u.Connection.Type = type;
  return descriptor;
}

// A resource of another type with everything else zero; it stands for an entry the driver has to
// skip.
CM_PARTIAL_RESOURCE_DESCRIPTOR memory() {
  CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
  descriptor.Type = CmResourceTypeMemory;
  return descriptor;
}

struct ResourceCase {
  const char* name;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
  // The expected result of initialize_device, the step that reads the resource list.
  NTSTATUS status;
  const char* message;  // part of the driver's debug output; empty: none at all
};

class DriverOnBoardResources : public DriverOnBoard, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(DriverOnBoardResources, DecideTheConnectionSetUp) {
  const ResourceCase& c = GetParam();
  sim::SimulationOptions options;
  // Replaces the translated list that the board would otherwise produce for this device.
  options.board.devices[0].translated = c.translated;
  start(std::move(options));
  // Uninitialize, remove and unload run after a failed initialization too, so each case also
  // checks that the driver cleans up what it had set up by then. Stating the expected status in
  // the step keeps an intended failure from spoiling the clean report.
  sim::RunReport report = sim_->run_script({
      Step::after(0, Call::add_device),
      Step::after(0, Call::initialize_device).expect(c.status),
      Step::after(0, Call::uninitialize_device),
      Step::after(0, Call::remove_device),
      Step::after(0, Call::unload),
  });
  EXPECT_TRUE(report.clean()) << sim_->platform().verifier().report_text();
  ASSERT_EQ(report.steps.size(), 5u);
  EXPECT_EQ(report.steps[1].status, c.status);
  const std::string text = sim_->platform().debug_text();
  // An empty message asks for complete silence, a stricter check than leaving the output
  // unexamined.
  if (*c.message == '\0') {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

// The cases show two different rules. A wrong number of interrupts, 0 or 2, is logged and
// initialization succeeds, while any number of I2C connections other than one fails it. A
// descriptor counts as I2C when both class and type match: GpioConnection has the right type in
// the wrong class, SpiConnection the right class with the wrong type. In the last case the count
// is right, but the id names no published target, so opening it fails.
INSTANTIATE_TEST_SUITE_P(
    Lists, DriverOnBoardResources,
    ::testing::Values(
        ResourceCase{"Standard", sim::standard_resources(kId), STATUS_SUCCESS, ""},
        ResourceCase{"ConnectionOnly",
                     {sim::i2c_connection_descriptor(kId)},
                     STATUS_SUCCESS,
                     "Unexpected interrupt connection count: 0"},
        ResourceCase{"TwoInterrupts",
                     {sim::interrupt_descriptor(), sim::i2c_connection_descriptor(kId), sim::interrupt_descriptor()},
                     STATUS_SUCCESS,
                     "Unexpected interrupt connection count: 2"},
        ResourceCase{"WithAMemoryRange",
                     {memory(), sim::i2c_connection_descriptor(kId), sim::interrupt_descriptor()},
                     STATUS_SUCCESS,
                     ""},
        ResourceCase{
            "NoConnection", {sim::interrupt_descriptor()}, STATUS_UNSUCCESSFUL, "Unexpected I2C connection count: 0"},
        ResourceCase{
            "TwoConnections",
            {sim::i2c_connection_descriptor(kId), sim::i2c_connection_descriptor(kId + 1), sim::interrupt_descriptor()},
            STATUS_UNSUCCESSFUL,
            "Unexpected I2C connection count: 2"},
        ResourceCase{"GpioConnection",
                     {connection(CM_RESOURCE_CONNECTION_CLASS_GPIO, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C),
                      sim::interrupt_descriptor()},
                     STATUS_UNSUCCESSFUL,
                     "Unexpected I2C connection count: 0"},
        ResourceCase{"SpiConnection",
                     {connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI),
                      sim::interrupt_descriptor()},
                     STATUS_UNSUCCESSFUL,
                     "Unexpected I2C connection count: 0"},
        ResourceCase{"ConnectionTheBoardDoesNotPublish",
                     {sim::i2c_connection_descriptor(kId + 1), sim::interrupt_descriptor()},
                     STATUS_OBJECT_NAME_NOT_FOUND,
                     "WdfIoTargetOpen failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DriverOnBoard, TheFaultLayerReachesTheDriver) {
  start();
  sim::i2c::FaultRule rule;
  // Restricts the rule to transfers for the identity register.
  rule.register_address = vy3310::kWia;
  rule.action = sim::i2c::FaultAction::data_nak;
  // Added after the driver is loaded and before the script runs, so the rule is in place for the
  // first transfer.
  sim_->board().faults(0).add_rule(rule);
  sim::RunReport report = sim_->run_script({
      Step::after(0, Call::add_device),
      Step::after(0, Call::initialize_device),
      Step::after(0, Call::initialize_hardware).expect(STATUS_DEVICE_PROTOCOL_ERROR),
      Step::after(0, Call::uninitialize_device),
      Step::after(0, Call::remove_device),
      Step::after(0, Call::unload),
  });
  EXPECT_TRUE(report.clean()) << sim_->platform().verifier().report_text();
  // One log entry shows that the driver neither retries the failed read nor goes on to further
  // registers. The status is the protocol error of a refused data byte, as opposed to the missing
  // device that a refused address gives.
  ASSERT_EQ(report.bus_log.size(), 1u);
  EXPECT_EQ(report.bus_log[0].status, STATUS_DEVICE_PROTOCOL_ERROR);
  EXPECT_EQ(sim_->board().faults(0).fired(0), 1u);
}

TEST_F(DriverOnBoard, TwoDevicesEachHaveTheirOwnChipConnectionAndSamples) {
  sim::SimulationOptions options;
  options.board.devices.push_back({});
  // A default device would repeat the first one's address and connection id, and the board refuses
  // both, so each needs a value of its own.
  options.board.devices[1].address = 0x0D;
  options.board.devices[1].connection_id = kId + 1;
  // The first device's field with y and z negated, so samples credited to the wrong device would
  // be noticed.
  options.board.devices[1].chip.field = std::make_shared<sim::chip::ConstantField>(0.0, -24.0, 42.0);
  start(std::move(options));
  sim::Script script;
  for (const Step& step : sim::default_script()) {
    // Unloading concerns the driver and not one device, so it is left out of the doubling and
    // added once at the end, after both devices are removed.
    if (step.call == Call::unload) break;
    script.push_back(step);
    // Each step is repeated for device 1 right after device 0. Step times are delays, so the
    // copy's is set to 0; keeping it would make every wait in the script happen twice.
    script.push_back(Step(step).on_device(1));
    script.back().time = 0;
  }
  script.push_back(Step::after(0, Call::unload));
  sim::RunReport report = sim_->run_script(script);
  EXPECT_TRUE(report.clean()) << sim_->platform().verifier().report_text();
  std::map<std::size_t, std::vector<MAG_SAMPLE>> by_device;
  for (const auto& sample : report.samples) by_device[sample.device].push_back(sample.record);
  // Indexing the map creates an empty list for a device that sent nothing, so a missing device
  // fails here by its size before the first samples are read.
  ASSERT_EQ(by_device[0].size(), 10u);
  ASSERT_EQ(by_device[1].size(), 10u);
  EXPECT_FLOAT_EQ(by_device[0][0].Field[1], 24.0f);
  EXPECT_FLOAT_EQ(by_device[1][0].Field[1], -24.0f);
  std::map<std::uint16_t, std::size_t> by_address;
  for (const auto& entry : report.bus_log) ++by_address[entry.address];
  // Comes before the lookups below, because indexing the map would insert a missing address and
  // hide its absence. Exactly two addresses also means that no transfer went anywhere else.
  EXPECT_EQ(by_address.size(), 2u);
  EXPECT_EQ(by_address[0x0C], by_address[0x0D]) << "the same traffic to each chip";
}

}  // namespace
