/*
 * Turns a capture file into the timed data blocks that the chip model replays. load_capture picks
 * the way by extension: a CSV is parsed row by row here, while a VCD or sigrok file is decoded
 * into I2C sequences elsewhere and then searched for data-block reads of one address. A VCD passes
 * a syntax check before it is decoded. Errors travel as text in the result, and whole_or_none
 * empties the block list whenever there is one, so callers get blocks or an error but not both.
 * capture_summary serves the other end, after the run.
 */
#include "tools/files/capture_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/chip/vy3310_registers.h"
#include "tools/files/csv_fields.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCaptureCsvHeader = "time_s,st1,hxl,hxh,hyl,hyh,hzl,hzh,st2";

// The lambda takes an unsigned char because std::tolower is undefined for the negative values a
// plain char can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Only a 0x prefix with something after it selects base 16: "0x1F" gives 31, "010" gives decimal
// 10, and a bare "0x" is read as decimal, stops at the x and fails. On failure out is left
// untouched.
bool parse_byte(const std::string& text, std::uint8_t& out) {
  unsigned value = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
  // stop != end refuses trailing characters, as in "12a", and the range test refuses 256 and up. A
  // minus sign already fails in from_chars, since the value is unsigned.
  if (text.empty() || error != std::errc{} || stop != end || value > 0xFF) return false;
  out = static_cast<std::uint8_t>(value);
  return true;
}

CaptureLoad load_csv(const fs::path& path) {
  const std::string file = path.string();
  CaptureLoad load;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    load.error = fmt::format("{}: cannot read", file);
    return load;
  }
  std::string line;
  std::size_t number = 0;
  bool header = false;
  while (std::getline(in, line)) {
    // Counts physical lines, blank and comment lines included, so that the number in an error
    // matches what an editor shows.
    ++number;
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    auto fail = [&](const std::string& what) { load.error = fmt::format("{}:{}: {}", file, number, what); };
    if (!header) {
      // Case and outer blanks are forgiven, but the column names, their order and the lack of
      // spaces between them are not.
      if (lower(text) != kCaptureCsvHeader) {
        fail(fmt::format("the first line must be the header {}, not \"{}\"", kCaptureCsvHeader, text));
        return load;
      }
      header = true;
      continue;
    }
    const std::vector<std::string> fields = csv_fields(text);
    // The time plus the block's bytes. A trailing comma counts as one more, empty field, so such a
    // row is refused too.
    if (fields.size() != 1 + sim::chip::vy3310::kDataLength) {
      fail(
          fmt::format("a row is a time and a data block of {} bytes (ST1, six data bytes, ST2); this one has {} "
                      "byte(s)",
                      sim::chip::vy3310::kDataLength, fields.empty() ? 0 : fields.size() - 1));
      return load;
    }
    char* end = nullptr;
    const double seconds = std::strtod(fields[0].c_str(), &end);
    // strtod returns 0 for text it cannot read and also accepts "inf" and "nan", hence the tests
    // that the whole field was used and that the value is finite.
    if (fields[0].empty() || end != fields[0].c_str() + fields[0].size() || !std::isfinite(seconds) || seconds < 0) {
      fail(fmt::format("time_s must be a number of seconds, 0 or more, not \"{}\"", fields[0]));
      return load;
    }
    sim::chip::CapturedBlock block;
    block.time = static_cast<sim::Ticks>(std::llround(seconds * sim::kTicksPerSecond));
    // Compared after rounding to ticks. Equal times pass, so two rows may share a tick; only a
    // step backwards is refused.
    if (!load.blocks.empty() && block.time < load.blocks.back().time) {
      fail(fmt::format("time {} s is before the row above's", fields[0]));
      return load;
    }
    for (std::size_t i = 0; i < sim::chip::vy3310::kDataLength; ++i) {
      if (!parse_byte(fields[i + 1], block.block[i])) {
        fail(fmt::format("byte {} must be 0..255 (decimal or 0x hexadecimal), not \"{}\"", i + 1, fields[i + 1]));
        return load;
      }
    }
    load.blocks.push_back(block);
  }
  if (!header) {
    load.error = fmt::format("{}: empty: no header {} and no data reads", file, kCaptureCsvHeader);
  } else if (load.blocks.empty()) {
    load.error = fmt::format("{}: no data reads: the header has no rows under it", file);
  }
  return load;
}

}  // namespace

// Reads the dump as a stream of whitespace-separated tokens, with the state kept across lines,
// since a comment or a vector value may continue on the next one. It checks form only: identifiers
// are not compared with those the header declares.
std::string check_vcd_syntax(const fs::path& path) {
  const std::string file = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("{}: cannot read", file);
  std::string line;
  std::size_t number = 0;
  bool definitions_ended = false, timescale = false, in_comment = false;
  // Starts below zero so that a first stamp of #0 passes; repeated stamps pass as well.
  std::int64_t last_time = -1;
  std::size_t pending_vector = 0;  // the line of a vector value that waits for its identifier
  while (std::getline(in, line)) {
    ++number;
    std::istringstream tokens(line);
    std::string token;
    while (tokens >> token) {
      auto fail = [&](const std::string& what) { return fmt::format("{}:{}: malformed VCD: {}", file, number, what); };
      // Header tokens are skimmed for these two keywords only. The $end that closes
      // $enddefinitions arrives after the switch and is accepted by the $end case further down.
      if (!definitions_ended) {
        if (token == "$timescale") timescale = true;
        if (token == "$enddefinitions") {
          if (!timescale) return fail("the header has no $timescale");
          definitions_ended = true;
        }
        continue;
      }
      if (in_comment) {
        in_comment = token != "$end";
        continue;
      }
      // This token is the identifier of the vector or real value before it. It must be taken
      // before the tests below, because an identifier may be any printable characters, such as
      // "#", and would otherwise be judged as a time stamp.
      if (pending_vector > 0) {
        pending_vector = 0;
        continue;
      }
      if (token == "$comment") {
        in_comment = true;
      } else if (token == "$dumpvars" || token == "$dumpall" || token == "$dumpon" || token == "$dumpoff" ||
                 token == "$end") {
      } else if (token[0] == '#') {
        std::int64_t time = 0;
        const auto [end, error] = std::from_chars(token.data() + 1, token.data() + token.size(), time);
        if (token.size() < 2 || error != std::errc{} || end != token.data() + token.size() || time < 0) {
          return fail(fmt::format("\"{}\" is not a time stamp", token));
        }
        if (time < last_time) return fail(fmt::format("time #{} comes after #{}", time, last_time));
        last_time = time;
      } else if (std::string("01xXzZ").find(token[0]) != std::string::npos && token.size() > 1) {
      } else if ((token[0] == 'b' || token[0] == 'B') && token.size() > 1 &&
                 token.find_first_not_of("01xXzZ", 1) == std::string::npos) {
        // Line numbers start at 1, which leaves 0 free to mean that no value is waiting.
        pending_vector = number;
      } else if ((token[0] == 'r' || token[0] == 'R') && token.size() > 1 &&
                 token.find_first_not_of("0123456789.-+eE", 1) == std::string::npos) {
        pending_vector = number;
      } else {
        return fail(fmt::format("\"{}\" is neither a time stamp nor a value change", token));
      }
    }
  }
  if (!definitions_ended) return fmt::format("{}: malformed VCD: no header ending in $enddefinitions", file);
  if (pending_vector > 0) {
    return fmt::format("{}:{}: malformed VCD: a vector value without its identifier", file, pending_vector);
  }
  return {};
}

namespace {

// Goes through the sequences in bus order and stops at the first error, which may leave earlier
// blocks in the result; blocks_of clears them. Traffic to other addresses, and transfers to the
// chip that are not data-block reads, are passed over without an error.
CaptureLoad data_block_reads(const DecodedBus& bus, std::uint16_t address, const std::string& file) {
  CaptureLoad load;
  auto seconds = [&](std::int64_t sample) { return static_cast<double>(sample) / static_cast<double>(bus.samplerate); };
  auto place = [&](std::int64_t sample) {
    return fmt::format("{}: at {:.7f} s (sample {})", file, seconds(sample), sample);
  };
  std::set<std::uint16_t> others;
  std::size_t ours = 0;
  for (const DecodedSequence& sequence : bus.sequences) {
    // A sequence the capture cuts short, wherever it goes: nothing after it can be trusted to be in step.
    const auto unnamed = std::find_if(sequence.transfers.begin(), sequence.transfers.end(),
                                      [](const DecodedTransfer& transfer) { return !transfer.address; });
    if (sequence.transfers.empty() || unnamed != sequence.transfers.end()) {
      const std::int64_t at = sequence.transfers.empty() ? sequence.start_sample : unnamed->start_sample;
      load.error = fmt::format("{}: truncated transfer: a START without a whole address byte after it", place(at));
      return load;
    }
    // The first transfer's address decides whose sequence this is.
    const std::uint16_t to = *sequence.transfers.front().address;
    if (to != address) {
      others.insert(to);
      continue;
    }
    ++ours;
    for (const DecodedTransfer& transfer : sequence.transfers) {
      // These test whether an acknowledge bit was captured, not what it said. A refusal is a
      // captured bit and passes here; the dereferences below rely on this check having run first.
      const bool cut =
          !transfer.address_acknowledged || std::any_of(transfer.bytes.begin(), transfer.bytes.end(),
                                                        [](const DecodedByte& byte) { return !byte.acknowledged; });
      if (cut || !sequence.stop_sample) {
        load.error = fmt::format("{}: truncated transfer to 0x{:02X}: {}", place(transfer.start_sample), address,
                                 cut ? "a byte without its acknowledge bit" : "the capture ends before its STOP");
        return load;
      }
    }
    // A data-block read: write(STATUS1) acknowledged, then read(n).
    if (sequence.transfers.size() != 2) continue;
    const DecodedTransfer& write = sequence.transfers[0];
    const DecodedTransfer& read = sequence.transfers[1];
    // The size test comes before bytes[0] is touched. A refused register write or read address is
    // a bus fault in a complete capture, so it is skipped rather than reported.
    if (write.read || !read.read || write.bytes.size() != 1 || write.bytes[0].value != sim::chip::vy3310::kStatus1 ||
        !*write.bytes[0].acknowledged || !*read.address_acknowledged) {
      continue;
    }
    if (read.bytes.empty()) continue;  // the chip held the clock and delivered nothing: no block
    if (read.bytes.size() != sim::chip::vy3310::kDataLength) {
      load.error = fmt::format(
          "{}: a data-block read of {} byte(s) from ST1 (0x02) at 0x{:02X}: a block is {} (ST1, six data bytes, ST2)",
          place(sequence.start_sample), read.bytes.size(), address, sim::chip::vy3310::kDataLength);
      return load;
    }
    sim::chip::CapturedBlock block;
    // Rounded down to the tick (the --bus-vcd waveform's START lies just after its tick), without overflow.
    const auto rate = static_cast<std::int64_t>(bus.samplerate);
    // Whole seconds and the remainder are converted apart, so the full sample number is never
    // multiplied by the tick rate. At 1000000 samples a second, sample 2500000 gives 2 whole
    // seconds plus 500000 / 1000000 of a second's ticks.
    block.time = sequence.start_sample / rate * sim::kTicksPerSecond +
                 sequence.start_sample % rate * sim::kTicksPerSecond / rate;
    for (std::size_t i = 0; i < read.bytes.size(); ++i) block.block[i] = read.bytes[i].value;
    load.blocks.push_back(block);
  }
  if (load.blocks.empty()) {
    std::string elsewhere;
    for (std::uint16_t other : others) elsewhere += fmt::format("{}0x{:02X}", elsewhere.empty() ? "" : ", ", other);
    // Three cases are told apart: traffic to other addresses only, which are listed once each in
    // ascending order; traffic to the chip without a block read; and no traffic at all.
    if (ours == 0 && !others.empty()) {
      load.error = fmt::format("{}: no transfers to the board's chip at 0x{:02X}: the capture's transfers go to {}",
                               file, address, elsewhere);
    } else {
      load.error = fmt::format(
          "{}: no data reads: no transfer to 0x{:02X} writes ST1's address (0x02) and reads the {}-byte block{}", file,
          address, sim::chip::vy3310::kDataLength, ours == 0 ? " (the capture has no I2C traffic at all)" : "");
    }
  }
  return load;
}

// Nothing half-read is handed on.
CaptureLoad whole_or_none(CaptureLoad load) {
  // An error on the tenth CSV row, for instance, arrives with nine blocks already stored.
  if (!load.error.empty()) load.blocks.clear();
  return load;
}

}  // namespace

CaptureLoad blocks_of(const DecodedBus& bus, std::uint16_t address, const std::string& file) {
  return whole_or_none(data_block_reads(bus, address, file));
}

// The extension is compared in lower case, so "RUN.VCD" is taken as a VCD. For a CSV the address
// and the two line names play no part, as its rows hold register bytes and no bus traffic.
CaptureLoad load_capture(const fs::path& path, std::uint16_t address, const std::string& scl, const std::string& sda) {
  const std::string file = path.string();
  const std::string extension = lower(path.extension().string());
  if (extension == ".csv") return whole_or_none(load_csv(path));
  if (extension != ".vcd" && extension != ".sr") {
    return {{}, fmt::format("{}: a capture is a .vcd, a .sr (sigrok session) or a .csv file (by its extension)", file)};
  }
  if (extension == ".vcd") {
    // Checked before decoding so that a malformed dump is reported with its line. A .sr file goes
    // straight to the decoder.
    if (std::string error = check_vcd_syntax(path); !error.empty()) return {{}, error};
  }
  const DecodedBus bus = decode_i2c_capture(path, scl, sda);
  if (!bus.error.empty()) return {{}, bus.error};
  return blocks_of(bus, address, file);
}

std::string capture_summary(const std::vector<sim::chip::CapturedBlock>& blocks, std::size_t read, sim::Ticks run_end) {
  std::string text = fmt::format("capture            {} of its {} data blocks read", read, blocks.size());
  // The note needs both conditions: all blocks read, and a run that went on past the last one.
  // With the last block at 2 s and the run's end at 5 s it reports 2.0000 s and 3.0000 s.
  if (!blocks.empty() && read >= blocks.size() && run_end > blocks.back().time) {
    text += fmt::format(
        "; it ran out at {:.4f} s, {:.4f} s before the run's end: after it the chip has no new data (DRDY stays "
        "low), so each poll fails its data-ready wait",
        static_cast<double>(blocks.back().time) / sim::kTicksPerSecond,
        static_cast<double>(run_end - blocks.back().time) / sim::kTicksPerSecond);
  }
  text +=
      "\n                   |B| and heading above are held against the field model, which only a capture of this "
      "simulation follows\n";
  return text;
}

}  // namespace tools
