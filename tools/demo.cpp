// vy3310demo: the register transport of the driver on a simulated I2C bus, in virtual time. It reads and writes
// a few registers of a register device standing in for the chip, then makes the device refuse one transfer and
// stall another, and prints the bus log, the driver's debug output and the verifier's findings.
#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "bus/register_access.h"
#include "harness/static_driver.h"
#include "sim/board/i2c_connection.h"
#include "sim/framework/framework.h"
#include "sim/i2c/controller.h"
#include "sim/i2c/faulty_device.h"
#include "sim/i2c/register_device.h"
#include "sim/platform.h"

// Builds a platform, a driver and a bus whose one device sits behind a fault wrapper, then runs a
// single scheduled body that makes five transfers through the driver's register functions. The
// body collects its result lines, and main prints them once the run has ended. The bus log is
// shared with the controller, so it can be rendered afterwards.
int main() {
  constexpr std::uint64_t kConnectionId = 0x00000001000000ABull;
  constexpr std::uint16_t kAddress = 0x0C;

  sim::Platform platform;
  harness::StaticDriver driver;
  if (!NT_SUCCESS(driver.bind_status())) {
    std::fprintf(stderr, "vy3310demo: binding the driver failed: %#x\n", static_cast<unsigned>(driver.bind_status()));
    return 1;
  }

  auto log = std::make_shared<sim::i2c::BusLog>();
  auto controller = std::make_shared<sim::i2c::Controller>("i2c1", 400000, log);
  auto registers = std::make_shared<sim::i2c::RegisterDevice>();
  registers->registers()[0x00] = 0x48;  // identity
  const std::uint8_t block[8] = {0x01, 0x2C, 0x01, 0xD4, 0xFE, 0x00, 0xF8, 0x10};
  // Fills registers 0x02 to 0x09, the eight that the block reads below ask for.
  std::copy(std::begin(block), std::end(block), &registers->registers()[0x02]);
  // The wrapper is attached in place of the register device, so rules added during the run apply
  // to later transfers.
  auto faults = std::make_shared<sim::i2c::FaultyDevice>(registers);
  controller->attach(kAddress, faults);
  // The body opens its target by the same path, built from kConnectionId, so the name must be
  // published before the run starts.
  platform.framework().publish_name(sim::resource_hub_path(kConnectionId),
                                    std::make_shared<sim::I2cConnectionTarget>(platform, controller, kAddress));

  std::vector<std::string> results;
  sim::RunResult run = platform.scheduler().run("demo", [&] {
    WDFDRIVER wdf_driver = nullptr;
    WDFDEVICE device = nullptr;
    // The device is created only if the driver was; a failure ends the body, not main, so the logs
    // are still printed.
    if (!NT_SUCCESS(driver.create_driver(&wdf_driver)) ||
        !NT_SUCCESS(harness::create_device(platform.framework(), &device))) {
      results.push_back("creating the driver and device failed");
      return;
    }
    WDFIOTARGET target = harness::open_remote_target(device, sim::resource_hub_path(kConnectionId));
    UCHAR identity = 0;
    NTSTATUS status = I2CSensorReadRegister(target, 0x00, &identity, 1);
    // NTSTATUS is signed, so the cast keeps failure codes from printing as negative numbers. The
    // width of 10 counts the prefix: a status of 0 prints as 0x00000000.
    results.push_back(fmt::format("read WIA: status {:#010x}, value {:#04x}", static_cast<ULONG>(status), identity));
    UCHAR data[8] = {};
    status = I2CSensorReadRegister(target, 0x02, data, sizeof(data));
    results.push_back(fmt::format("read data block: status {:#010x}, bytes {:02x}", static_cast<ULONG>(status),
                                  fmt::join(data, " ")));
    UCHAR mode = 0x16;
    status = I2CSensorWriteRegister(target, 0x0A, &mode);
    results.push_back(fmt::format("write CNTL1 = 0x16: status {:#010x}", static_cast<ULONG>(status)));

    sim::i2c::FaultRule nak;
    nak.register_address = 0x0A;
    nak.action = sim::i2c::FaultAction::data_nak;
    // Limits the rule to one transfer. The write below repeats the one above with the same
    // register and value, so the rule is the only difference between them.
    nak.count = 1;
    faults->add_rule(nak);
    status = I2CSensorWriteRegister(target, 0x0A, &mode);
    results.push_back(fmt::format("write CNTL1 refused by the device: status {:#010x}", static_cast<ULONG>(status)));

    sim::i2c::FaultRule stall;
    stall.register_address = 0x02;
    stall.action = sim::i2c::FaultAction::stall;
    // One second of virtual time, so the stall costs no such wait in real time.
    stall.hold = sim::seconds(1);
    stall.count = 1;
    faults->add_rule(stall);
    // The buffer still holds bytes from the earlier block read, so only the status is reported for
    // this one.
    status = I2CSensorReadRegister(target, 0x02, data, sizeof(data));
    results.push_back(
        fmt::format("read data block while the device stalls: status {:#010x}", static_cast<ULONG>(status)));
  });

  std::printf("Register transport on a simulated 400 kHz I2C bus (virtual time)\n\n");
  for (const auto& line : results) std::printf("  %s\n", line.c_str());
  std::printf("\nBus log:\n%s\n", log->render().c_str());
  std::printf("Driver debug output:\n%s\n", platform.debug_text().c_str());
  // Runs before the verifier is read, so that what it finds counts in both the printed verdict and
  // the exit code.
  platform.check_teardown();
  std::printf("Verifier: %s\n", platform.verifier().clean() ? "clean" : platform.verifier().report_text().c_str());
  std::printf("Virtual time at the end: %.6f s\n", static_cast<double>(platform.now()) / sim::kTicksPerSecond);
  // The condition is the whole conjunction: 0 needs a completed run and no findings. Transfer
  // statuses are only printed, so the two provoked faults do not by themselves make the demo fail.
  return run.outcome == sim::RunOutcome::completed && platform.verifier().clean() ? 0 : 1;
}
