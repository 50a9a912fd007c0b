// The VY3310 magnetometer as an I2C device: its registers and the state machine behind them, reacting as the chip
// does. The model never waits: each call brings its state up to the call's time first (measurements completing,
// DRDY rising, the self-test ending), then applies the sequence. Every effect of a sequence takes place at its
// start time `now`; the bus time within it is not resolved. Events due exactly at `now` have happened before the
// sequence is applied; when DRDY rises at the same tick as a measurement completes, DRDY rises first.
//
// Registers (vy3310_registers.h): WIA reads the identity. The data block STATUS1..STATUS2 is read-only. CNTL1 keeps
// the whole byte written (bits 0-3 the mode, bit 4 OUTPUT16). CNTL2 bit 0 starts a soft reset and reads 1 until it
// completes. ASTC keeps the byte written; bit 6 applies the self field. ASAX..ASAZ read the fuse bytes in
// fuse-access mode and 0x00 elsewhere. Every other address reads 0. Reads and writes move through successive
// registers from the pointer set by the first written byte, wrapping from 0xFF to 0x00.
//
// Modes: the chip passes through power-down between two other modes, and stays in power-down at least
// `mode_settle` before it accepts another mode. Refused writes are acknowledged on the bus, change nothing and are
// reported as misuse.
//   measure     measurement k completes at entry + k x measurement_period; DRDY rises drdy_delay later.
//   self-test   one measurement of the self field (zero when ASTC bit 6 is clear) self_test_time after entry; the
//               chip is back in power-down from that moment (CNTL1 bits 4-7 kept).
//   fuse access the fuse bytes are readable.
// Every measurement, in any mode, lands in the data block unless the block is latched: STATUS1 DRDY is set and
// STATUS2 has not been read since. A latched block drops the measurement (its source is not asked). Reading
// STATUS2, in any read that covers it, clears STATUS1 and unlatches. Leaving a mode drops the measurement in
// progress; a completed one's DRDY still rises.
//
// Replay (Vy3310Config::replay): the data block holds captured blocks instead of the chip's own measurements. A read
// that covers a data register, when the block holds no unread captured block (STATUS2 read since), first takes the
// next captured block whose time has come (its time at or before the read's); an earlier read sees the block as
// the last read left it (STATUS1 clear). The chip's own measurements, in any mode, store nothing; modes, reset and
// timing go on as above.
//
// Sequences: [write(reg, data...)] and [write(reg), read(n)]. Any other shape is answered with a data NAK on the
// first transfer that does not fit, changes nothing and is reported as misuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/chip/field_source.h"
#include "sim/chip/vy3310_registers.h"
#include "sim/i2c/transfer.h"
#include "sim/time.h"

namespace sim::chip {

// The fastest I2C clock the chip's interface is specified for: fast mode, 400 kHz. Faster, its timing (the pause a
// mode change needs after power-down among it) is no longer what the driver allows for.
constexpr std::uint32_t kVy3310MaxBusClockHz = 400'000;

// The fuse bytes ASAX, ASAY, ASAZ: sensitivity = nominal x (adjustment + 128) / 256.
struct Adjustment {
  std::uint8_t x = 128;
  std::uint8_t y = 128;
  std::uint8_t z = 128;
};

// A data block (STATUS1, the six data bytes, STATUS2) as a capture of a real chip's traffic read it, and when.
struct CapturedBlock {
  Ticks time = 0;
  std::array<std::uint8_t, vy3310::kDataLength> block{};

  friend bool operator==(const CapturedBlock&, const CapturedBlock&) = default;
};

struct Vy3310Config {
  std::uint8_t identity = vy3310::kIdentity;
  Adjustment adjustment{};
  Ticks measurement_period = milliseconds(10);  // continuous measurement, 100 Hz; 0 or less: no measurements
  Ticks self_test_time = milliseconds(8);       // from entering self-test to its one measurement
  Ticks drdy_delay = 0;                         // extra time from a measurement's completion to DRDY
  bool drdy_never = false;                      // DRDY never rises (a raw reading's STATUS1 bits still arrive)
  // nullopt: the reset never completes. Shorter than a CNTL2 write, so a driver reading it back at once sees it done.
  std::optional<Ticks> soft_reset_time = microseconds(50);
  Vector3 self_field_ut{0.0, 0.0, -300.0};  // the self-test field, chip axes
  Ticks mode_settle = microseconds(100);    // least time in power-down before another mode is accepted
  // What measure mode measures (null: a zero field). The default, 40 / 70 counts at 14 bits and adjustment 128,
  // is easy to recognise.
  std::shared_ptr<FieldSource> field = std::make_shared<ConstantField>(0.0, 24.0, -42.0);
  std::uint8_t initial_cntl1 = 0;  // taken as is; its mode, if any, starts at power_on
  Ticks power_on = 0;              // when the chip starts in its initial state, settled in it
  // Set: the data block replays these blocks, in time order (see the replay paragraph above).
  std::shared_ptr<const std::vector<CapturedBlock>> replay = nullptr;
};

// Something the chip was asked to do that it does not do, or does not do then.
struct Misuse {
  std::string rule;  // "chip.<what>", e.g. "chip.mode_without_power_down"
  std::string message;
  Ticks time = 0;  // the start of the sequence that did it
};

// Where the model reports misuse as it happens, besides keeping it (findings()); the board that owns the model
// hands it its platform's reporter. Called outside the model's lock.
using MisuseSink = std::function<void(const Misuse&)>;

// One axis of a field measurement as the chip stores it.
struct AxisCounts {
  std::int16_t value = 0;
  bool overflow = false;

  friend bool operator==(const AxisCounts&, const AxisCounts&) = default;
};

// field / (nominal x (adjustment + 128) / 256), nominal 0.6 uT per count at 14 bits and 0.15 at 16, rounded to
// nearest with halves away from zero, then clamped to +-8190 (14 bits) or +-32760 (16 bits) with overflow set
// when the rounded value lies beyond. A field that is not a number gives 0 with overflow.
AxisCounts convert_axis(double field_ut, std::uint8_t adjustment, bool output16);

class Vy3310Model : public i2c::Device {
 public:
  using Registers = std::array<std::uint8_t, 256>;

  // Without a sink the misuse is only kept.
  explicit Vy3310Model(Vy3310Config config = {}, MisuseSink sink = nullptr);

  i2c::DeviceResponse execute(std::span<i2c::Transfer> sequence, Ticks now) override;

  // Brings the state up to `now` without a sequence, e.g. before a peek. Time never runs back: an earlier `now`
  // than one already seen is taken as that one.
  void advance(Ticks now);

  // Peeks, as of the latest time the model has seen; none has an effect on the chip.
  std::uint8_t mode() const;                 // CNTL1 bits 0-3
  std::uint8_t cntl1() const;                // the whole CNTL1
  Registers registers() const;               // what a read of each register would deliver now, without its side effects
  std::size_t measurements() const;          // stored in the data block, since construction
  std::size_t dropped_measurements() const;  // completed while the block was latched
  bool reset_pending() const;                // CNTL2 reads 1
  Ticks now() const;                         // the latest time seen
  std::size_t replayed_blocks() const;       // captured blocks taken into the data block so far
  std::vector<Misuse> findings() const;
  const Vy3310Config& config() const { return config_; }

 private:
  using Lock = std::unique_lock<std::mutex>;

  void advance_locked(Ticks now);
  void complete_measurement(Ticks at, std::optional<Measurement> measurement);
  Measurement measure_field(Ticks at);
  void raise_drdy();
  bool latched() const;
  void enter_mode(std::uint8_t mode, Ticks at);
  void leave_mode();
  void write_register(std::uint8_t reg, std::uint8_t value);
  void write_cntl1(std::uint8_t value);
  void soft_reset();
  bool reset_pending_locked() const;
  std::uint8_t peek_register(std::uint8_t reg) const;
  void read_transfer(std::span<std::uint8_t> data);
  void take_captured_block();
  void note(std::string rule, std::string message);

  const Vy3310Config config_;
  const MisuseSink sink_;

  mutable std::mutex mutex_;
  Ticks now_ = 0;
  std::uint8_t pointer_ = 0;
  std::uint8_t cntl1_ = 0;
  std::uint8_t astc_ = 0;
  std::array<std::uint8_t, vy3310::kDataLength> block_{};  // STATUS1..STATUS2
  std::optional<Ticks> power_down_since_;                  // unset: settled since before power-on
  std::optional<Ticks> next_measurement_;                  // measure mode
  std::optional<Ticks> self_test_due_;                     // self-test mode
  std::optional<Ticks> drdy_due_;                          // a stored measurement whose DRDY has not risen yet
  std::uint8_t pending_status1_ = 0;                       // a raw reading's STATUS1 bits, ORed in when DRDY rises
  std::optional<Ticks> reset_since_;                       // the last soft reset written
  std::size_t measurements_ = 0;
  std::size_t dropped_ = 0;
  std::size_t replay_next_ = 0;  // the next captured block to take
  bool replay_unread_ = false;   // the data block holds a captured block whose STATUS2 has not been read
  std::vector<Misuse> findings_;
  std::vector<Misuse> unsent_;  // findings of the current call, forwarded to the sink once the lock is released
};

}  // namespace sim::chip
