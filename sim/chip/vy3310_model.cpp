/*
 * Simulates the chip as a set of registers driven by due times. A sequence runs under one lock:
 * advance_locked first plays out the events due by its start, then the written bytes set the
 * pointer and change registers, and a read delivers bytes from the pointer on. Measurements pass
 * through complete_measurement into block_, raise_drdy latches that block, and reading STATUS2
 * frees it. Mode changes schedule or cancel these events. Refused requests are collected as
 * findings and reach the sink after the lock is released.
 */
#include "sim/chip/vy3310_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace sim::chip {

namespace {

bool is_known_mode(std::uint8_t mode) {
  return mode == vy3310::kPowerDown || mode == vy3310::kMeasure || mode == vy3310::kSelfTest ||
         mode == vy3310::kFuseAccess;
}

bool is_fuse_register(std::uint8_t reg) {
  return reg >= vy3310::kFuseFirst && reg <= vy3310::kFuseLast;
}

bool is_data_register(std::uint8_t reg) {
  return reg >= vy3310::kDataFirst && reg <= vy3310::kDataLast;
}

std::string describe_shape(std::span<const i2c::Transfer> sequence) {
  // A one-byte write followed by an eight-byte read is described as "W1 R8".
  if (sequence.empty()) return "an empty sequence";
  std::string shape;
  for (const i2c::Transfer& transfer : sequence) {
    if (!shape.empty()) shape += ' ';
    shape += fmt::format("{}{}", transfer.direction == i2c::Direction::write ? 'W' : 'R', transfer.data.size());
  }
  return shape;
}

// The first transfer that does not fit [write(reg, data...)] or [write(reg), read(n)]; nullopt when it fits.
std::optional<std::size_t> shape_misfit(std::span<const i2c::Transfer> sequence) {
  if (sequence.empty()) return 0;
  const i2c::Transfer& first = sequence[0];
  if (first.direction != i2c::Direction::write || first.data.empty()) return 0;
  if (sequence.size() == 1) return std::nullopt;
  const i2c::Transfer& second = sequence[1];
  // A read may only follow a write of the pointer alone: W2 R6 misfits at transfer 1, although its
  // first transfer would be valid by itself.
  if (second.direction != i2c::Direction::read || second.data.empty() || first.data.size() != 1) return 1;
  if (sequence.size() == 2) return std::nullopt;
  return 2;
}

// An axis as the chip stores it: signed 16-bit, the low byte at `low`, the high byte after it.
void store_axis(std::span<std::uint8_t, vy3310::kDataLength> block, std::uint8_t low, std::int16_t value) {
  // Going through the unsigned type makes the shift well defined for negative values: -70 is
  // 0xFFBA, stored as 0xBA and then 0xFF.
  const auto bits = static_cast<std::uint16_t>(value);
  block[vy3310::block_offset(low)] = static_cast<std::uint8_t>(bits & 0xFF);
  block[vy3310::block_offset(low) + 1] = static_cast<std::uint8_t>(bits >> 8);
}

}  // namespace

AxisCounts convert_axis(double field_ut, std::uint8_t adjustment, bool output16) {
  // counts = field x 256 / (nominal x (adjustment + 128)), with nominal 3/5 or 3/20 uT per count, so the
  // quotient of two exact integers' products is rounded once.
  const double numerator = 256.0 * (output16 ? 20.0 : 5.0);
  // At 14 bits and adjustment 128 the factor is 1280 / 768, so 24 uT gives 40 counts and -42 uT
  // gives -70. At 16 bits, 24 uT gives 160.
  const double denominator = 3.0 * (static_cast<double>(adjustment) + 128.0);
  const double counts = std::round(field_ut * numerator / denominator);
  const double limit = output16 ? 32760.0 : 8190.0;
  // This must come before the limits: a NaN compares false with both and would reach the integer
  // cast, which is undefined for it.
  if (std::isnan(counts)) return {0, true};
  if (counts > limit) return {static_cast<std::int16_t>(limit), true};
  if (counts < -limit) return {static_cast<std::int16_t>(-limit), true};
  return {static_cast<std::int16_t>(counts), false};
}

Vy3310Model::Vy3310Model(Vy3310Config config, MisuseSink sink)
    : config_(std::move(config)), sink_(std::move(sink)), now_(config_.power_on), cntl1_(config_.initial_cntl1) {
  // An initial mode is entered without the checks of write_cntl1. power_down_since_ stays unset,
  // so a chip that starts in power-down accepts its first mode at once.
  enter_mode(cntl1_ & vy3310::kModeMask, config_.power_on);
}

i2c::DeviceResponse Vy3310Model::execute(std::span<i2c::Transfer> sequence, Ticks now) {
  i2c::DeviceResponse response{};
  std::vector<Misuse> to_send;
  {
    Lock lock(mutex_);
    advance_locked(now);
    // The shape is checked before the pointer or a register is touched, so a refused sequence
    // changes nothing beyond the passing of time.
    if (const auto misfit = shape_misfit(sequence)) {
      note("chip.transfer_shape",
           fmt::format("sequence {} refused at transfer {}: the chip takes [write(reg, data...)] or [write(reg), "
                       "read(n)]",
                       describe_shape(sequence), *misfit));
      response = {i2c::Outcome::data_nak, *misfit, 0};
    } else {
      const std::span<std::uint8_t> written = sequence[0].data;
      pointer_ = written.front();
      for (std::uint8_t value : written.subspan(1)) write_register(pointer_++, value);
      if (sequence.size() == 2) read_transfer(sequence[1].data);
    }
    // The swap also empties unsent_, so each finding is forwarded once.
    to_send.swap(unsent_);
  }
  if (sink_) {
    // The sink runs unlocked so that it may call the model's own peeks; the mutex is not recursive
    // and would otherwise deadlock.
    for (const Misuse& misuse : to_send) sink_(misuse);
  }
  return response;
}

void Vy3310Model::advance(Ticks now) {
  Lock lock(mutex_);
  advance_locked(now);
}

void Vy3310Model::advance_locked(Ticks now) {
  // A caller with an older time is served at now_, which keeps the event times and the differences
  // taken from now_ from running backwards.
  now = std::max(now, now_);
  for (;;) {
    // The earliest event due by `now`; DRDY first on a tie.
    if (drdy_due_ && *drdy_due_ <= now && (!next_measurement_ || *drdy_due_ <= *next_measurement_) &&
        (!self_test_due_ || *drdy_due_ <= *self_test_due_)) {
      raise_drdy();
    } else if (next_measurement_ && *next_measurement_ <= now) {
      const Ticks at = *next_measurement_;
      if (latched()) {
        // Only a read unlatches the block, and a latched block has no DRDY rise pending (a measurement is stored
        // only unlatched): every measurement due by now is dropped.
        const Ticks due = (now - at) / config_.measurement_period + 1;
        dropped_ += static_cast<std::size_t>(due);
        next_measurement_ = at + due * config_.measurement_period;
        continue;
      }
      complete_measurement(at, measure_field(at));
      // The next time is counted from the completion, not from `now`, so late or irregular calls
      // do not shift the measurement grid.
      next_measurement_ = at + config_.measurement_period;
    } else if (self_test_due_ && *self_test_due_ <= now) {
      const Ticks at = *self_test_due_;
      self_test_due_.reset();
      const bool self_field = (astc_ & vy3310::kSelfField) != 0;
      // A latched block passes nullopt, which counts the self-test measurement as dropped and
      // leaves the unread data alone.
      complete_measurement(
          at, latched() ? std::nullopt : std::optional<Measurement>(self_field ? config_.self_field_ut : Vector3{}));
      cntl1_ &= vy3310::kUpperMask;
      // The settling time runs from the moment the self-test ended, not from the later call that
      // notices it.
      power_down_since_ = at;
    } else {
      break;
    }
  }
  now_ = now;
}

bool Vy3310Model::latched() const {
  // With drdy_never set, raise_drdy does not add this bit, so field measurements keep overwriting
  // the block without being dropped.
  return (block_[vy3310::block_offset(vy3310::kStatus1)] & vy3310::kDrdy) != 0;
}

void Vy3310Model::complete_measurement(Ticks at, std::optional<Measurement> measurement) {
  // Returning here also leaves both counters unchanged and schedules no DRDY.
  if (config_.replay) return;  // the block holds what the capture read
  if (!measurement) {
    ++dropped_;
    return;
  }
  ++measurements_;
  std::uint8_t status2 = 0;
  std::uint8_t status1_bits = 0;
  std::array<std::int16_t, 3> axes{};
  if (const auto* raw = std::get_if<RawReading>(&*measurement)) {
    axes = {raw->x, raw->y, raw->z};
    status1_bits = raw->st1;
    status2 = raw->st2;
  } else {
    const Vector3& field = std::get<Vector3>(*measurement);
    const bool output16 = (cntl1_ & vy3310::kOutput16) != 0;
    const std::array<AxisCounts, 3> counts{convert_axis(field.x, config_.adjustment.x, output16),
                                           convert_axis(field.y, config_.adjustment.y, output16),
                                           convert_axis(field.z, config_.adjustment.z, output16)};
    const bool overflow = std::any_of(counts.begin(), counts.end(), [](const AxisCounts& c) { return c.overflow; });
    axes = {counts[0].value, counts[1].value, counts[2].value};
    status2 = static_cast<std::uint8_t>((output16 ? vy3310::kResolution16 : 0) | (overflow ? vy3310::kOverflow : 0));
  }
  store_axis(block_, vy3310::kHxl, axes[0]);
  store_axis(block_, vy3310::kHyl, axes[1]);
  store_axis(block_, vy3310::kHzl, axes[2]);
  block_[vy3310::block_offset(vy3310::kStatus2)] = status2;
  pending_status1_ = status1_bits;
  // A pending rise keeps its time. With a period of 10 and a delay of 15, the measurement at 10
  // sets the rise for 25; the one at 20 replaces the data but must not move the rise to 35, or
  // each new measurement would postpone it and DRDY would never come.
  if (!drdy_due_) drdy_due_ = at + config_.drdy_delay;
}

Measurement Vy3310Model::measure_field(Ticks at) {
  return config_.field ? config_.field->measure(at) : Measurement{Vector3{}};
}

void Vy3310Model::raise_drdy() {
  drdy_due_.reset();
  block_[vy3310::block_offset(vy3310::kStatus1)] |= pending_status1_;
  if (!config_.drdy_never) block_[vy3310::block_offset(vy3310::kStatus1)] |= vy3310::kDrdy;
  pending_status1_ = 0;
}

void Vy3310Model::enter_mode(std::uint8_t mode, Ticks at) {
  // The period check also protects advance_locked, which divides by the period once
  // next_measurement_ is set. Modes other than these two have no timed events.
  if (mode == vy3310::kMeasure && config_.measurement_period > 0) {
    next_measurement_ = at + config_.measurement_period;
  } else if (mode == vy3310::kSelfTest) {
    self_test_due_ = at + config_.self_test_time;
  }
}

void Vy3310Model::leave_mode() {
  // drdy_due_ is deliberately not cleared, since it belongs to a measurement already stored;
  // soft_reset clears it separately.
  next_measurement_.reset();
  self_test_due_.reset();
}

void Vy3310Model::write_register(std::uint8_t reg, std::uint8_t value) {
  switch (reg) {
    case vy3310::kCntl1:
      write_cntl1(value);
      return;
    case vy3310::kCntl2:
      if ((value & vy3310::kSoftReset) != 0) soft_reset();
      return;
    case vy3310::kAstc:
      astc_ = value;
      return;
    default:
      break;
  }
  if (reg == vy3310::kWia || is_data_register(reg) || is_fuse_register(reg)) {
    // The byte is ignored but the pointer has already moved on, so later bytes of the same write
    // still reach their registers.
    note("chip.write_to_read_only", fmt::format("write of 0x{:02X} to read-only register 0x{:02X}", value, reg));
  } else {
    note("chip.unknown_register",
         fmt::format("write of 0x{:02X} to register 0x{:02X}, which the chip does not have", value, reg));
  }
}

void Vy3310Model::write_cntl1(std::uint8_t value) {
  const std::uint8_t requested = value & vy3310::kModeMask;
  const std::uint8_t current = cntl1_ & vy3310::kModeMask;
  if (!is_known_mode(requested)) {
    note("chip.unknown_mode",
         fmt::format("CNTL1 write 0x{:02X} refused: mode 0x{:X} does not exist", value, requested));
    return;
  }
  // Writing the current mode again stores the other bits, such as OUTPUT16, without restarting the
  // measurement period or the settling time.
  if (requested == current) {
    cntl1_ = value;
    return;
  }
  if (requested == vy3310::kPowerDown) {
    leave_mode();
    cntl1_ = value;
    power_down_since_ = now_;
    return;
  }
  if (current != vy3310::kPowerDown) {
    note("chip.mode_without_power_down",
         fmt::format("CNTL1 write 0x{:02X} refused: mode 0x{:X} to 0x{:X} without passing through power-down", value,
                     current, requested));
    return;
  }
  // With 100 microseconds to settle, a write 60 after entering power-down is refused and one at
  // exactly 100 is accepted. An unset time skips the check.
  if (power_down_since_ && now_ - *power_down_since_ < config_.mode_settle) {
    note("chip.mode_too_soon",
         fmt::format("CNTL1 write 0x{:02X} refused: {} ticks after entering power-down, {} needed", value,
                     now_ - *power_down_since_, config_.mode_settle));
    return;
  }
  cntl1_ = value;
  enter_mode(requested, now_);
}

void Vy3310Model::soft_reset() {
  // The registers clear at once, and only the CNTL2 bit lasts for soft_reset_time. The settling
  // time starts anew, so a mode written straight after the reset is refused like one written too
  // soon after power-down. Counters and findings survive.
  leave_mode();
  cntl1_ = 0;
  astc_ = 0;
  block_.fill(0);
  drdy_due_.reset();
  pending_status1_ = 0;
  power_down_since_ = now_;
  reset_since_ = now_;
}

bool Vy3310Model::reset_pending() const {
  Lock lock(mutex_);
  return reset_pending_locked();
}

bool Vy3310Model::reset_pending_locked() const {
  if (!reset_since_) return false;
  // Without a reset time the bit stays set for good once a reset has been written.
  return !config_.soft_reset_time || now_ - *reset_since_ < *config_.soft_reset_time;
}

// Delivers a register's value without side effects, for both registers() and read_transfer, which
// does the unlatching itself. The caller holds the lock, hence reset_pending_locked below.
std::uint8_t Vy3310Model::peek_register(std::uint8_t reg) const {
  if (is_data_register(reg)) return block_[vy3310::block_offset(reg)];
  if (is_fuse_register(reg)) {
    if ((cntl1_ & vy3310::kModeMask) != vy3310::kFuseAccess) return 0;
    const std::array<std::uint8_t, 3> fuse{config_.adjustment.x, config_.adjustment.y, config_.adjustment.z};
    return fuse[reg - vy3310::kFuseFirst];
  }
  switch (reg) {
    case vy3310::kWia:
      return config_.identity;
    case vy3310::kCntl1:
      return cntl1_;
    case vy3310::kCntl2:
      return reset_pending_locked() ? vy3310::kSoftReset : 0;
    case vy3310::kAstc:
      return astc_;
    default:
      return 0;
  }
}

void Vy3310Model::take_captured_block() {
  // One block is taken at a time: if two have come due, the older is delivered and the later one
  // waits until STATUS2 has been read. Only the next block's time is checked, so the list must be
  // in time order.
  if (replay_unread_ || replay_next_ >= config_.replay->size()) return;
  const CapturedBlock& next = (*config_.replay)[replay_next_];
  if (next.time > now_) return;
  block_ = next.block;
  ++replay_next_;
  replay_unread_ = true;
}

void Vy3310Model::read_transfer(std::span<std::uint8_t> data) {
  const std::uint8_t first = pointer_;
  if (config_.replay) {
    std::uint8_t reg = pointer_;
    bool covers_block = false;
    // The range is walked before any byte is delivered, because a captured block has to be in
    // place for the first byte. reg wraps past 0xFF just as pointer_ does.
    for (std::size_t i = 0; i < data.size(); ++i) covers_block = is_data_register(reg++) || covers_block;
    if (covers_block) take_captured_block();
  }
  std::size_t fuse_bytes = 0;
  const bool fuse_mode = (cntl1_ & vy3310::kModeMask) == vy3310::kFuseAccess;
  for (std::uint8_t& byte : data) {
    const std::uint8_t reg = pointer_++;
    byte = peek_register(reg);
    if (is_fuse_register(reg) && !fuse_mode) ++fuse_bytes;
    if (reg == vy3310::kStatus2) {
      // STATUS1 is cleared only when STATUS2 is reached, so a read of the whole block still
      // delivers DRDY in its first byte. A read that stops before STATUS2 leaves the block
      // latched.
      block_[vy3310::block_offset(vy3310::kStatus1)] = 0;
      replay_unread_ = false;
    }
  }
  if (fuse_bytes > 0) {
    note("chip.fuse_read_outside_fuse_mode",
         fmt::format("read of {} fuse byte(s) (read of {} from 0x{:02X}) in mode 0x{:X}: they read 0x00 outside "
                     "fuse-access mode",
                     fuse_bytes, data.size(), first, cntl1_ & vy3310::kModeMask));
  }
}

void Vy3310Model::note(std::string rule, std::string message) {
  // The finding is stored twice: findings_ keeps it for the model's life, unsent_ only until
  // execute hands it over.
  Misuse misuse{std::move(rule), std::move(message), now_};
  findings_.push_back(misuse);
  unsent_.push_back(std::move(misuse));
}

std::uint8_t Vy3310Model::mode() const {
  Lock lock(mutex_);
  // Peeks do not move time: a self-test whose end has come still shows as self-test until advance
  // or execute is called.
  return cntl1_ & vy3310::kModeMask;
}

std::uint8_t Vy3310Model::cntl1() const {
  Lock lock(mutex_);
  return cntl1_;
}

Vy3310Model::Registers Vy3310Model::registers() const {
  Lock lock(mutex_);
  Registers registers{};
  // The index is wider than a register address because an 8-bit one would wrap at 256 and the loop
  // would not end.
  for (std::size_t reg = 0; reg < registers.size(); ++reg)
    registers[reg] = peek_register(static_cast<std::uint8_t>(reg));
  return registers;
}

std::size_t Vy3310Model::measurements() const {
  Lock lock(mutex_);
  return measurements_;
}

std::size_t Vy3310Model::dropped_measurements() const {
  Lock lock(mutex_);
  return dropped_;
}

std::size_t Vy3310Model::replayed_blocks() const {
  Lock lock(mutex_);
  return replay_next_;
}

Ticks Vy3310Model::now() const {
  Lock lock(mutex_);
  return now_;
}

std::vector<Misuse> Vy3310Model::findings() const {
  Lock lock(mutex_);
  // The copy is made under the lock, so the caller can go through it while other calls add
  // findings.
  return findings_;
}

}  // namespace sim::chip
