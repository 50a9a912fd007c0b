// A logic-analyser capture decoded by sigrok-cli's i2c protocol decoder, read back into sequences: each START to
// its STOP, each transfer's address, direction and bytes with their acknowledges, at sample numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct DecodedByte {
  std::uint8_t value = 0;
  std::int64_t sample = 0;           // where the byte's first bit begins
  std::optional<bool> acknowledged;  // none: the capture ends before its acknowledge bit
};

struct DecodedTransfer {
  std::int64_t start_sample = 0;  // its START or repeated START
  bool read = false;
  std::optional<std::uint8_t> address;  // 7-bit; none: no whole address byte followed the START
  std::optional<bool> address_acknowledged;
  std::vector<DecodedByte> bytes;
};

struct DecodedSequence {
  std::int64_t start_sample = 0;
  std::optional<std::int64_t> stop_sample;  // none: the capture ends before the STOP
  std::vector<DecodedTransfer> transfers;
};

struct DecodedBus {
  std::uint64_t samplerate = 0;  // samples per second
  std::vector<DecodedSequence> sequences;
  std::string error;  // empty when decoded
};

// The decoder's annotation lines ("SS-ES i2c-1: TEXT", as --protocol-decoder-samplenum prints them for the
// addr-data row) read into sequences. `where` names the input in errors.
DecodedBus parse_i2c_annotations(const std::string& text, const std::string& where);

// What sigrok-cli would make of a VCD, read from the file itself before it runs: the samples its timescale and last
// time make (sigrok-cli takes one sample per time unit, about 50 million a second on a desktop), the width of the
// clock and data signals, and anything but value changes after the header. Returns what is wrong, naming the file
// (and line), or empty. At most `most_samples` samples are decoded.
constexpr std::uint64_t kMostVcdSamples = 2'000'000'000;
std::string check_vcd_for_decoding(const std::filesystem::path& capture, const std::string& scl, const std::string& sda,
                                   std::uint64_t most_samples = kMostVcdSamples);

// Runs sigrok-cli on a capture: a VCD (.vcd) or a sigrok session (.sr), the clock and data on the channels named
// `scl` and `sda`. Errors name the file: sigrok-cli missing or failing, channels it lacks, no sample rate.
DecodedBus decode_i2c_capture(const std::filesystem::path& capture, const std::string& scl, const std::string& sda);

}  // namespace tools
