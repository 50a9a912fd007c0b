/*
 * Runs sigrok-cli twice on a capture and turns the text it prints into sequences of transfers. A
 * .vcd file is first scanned here, so one that is too long or has the wrong signal widths is
 * refused before any process starts. The first run lists the sample rate and channels, the second
 * decodes, and the parser then walks the decoder's lines with one open sequence as its state. A
 * failure at any step ends the work with `error` filled in, so later steps can rely on what
 * earlier ones checked.
 */
#include "tools/files/sigrok_i2c.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "sim/host/process.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The whole text must be hexadecimal digits: "50" gives 80, while "1FF" is over 0xFF, "0x50" stops
// at the x, and an empty text has no digits, so these three give none.
std::optional<std::uint8_t> hex_byte(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size() || value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The first lines of a tool's complaint, for an error message.
std::string first_lines(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  // Blank lines count towards the three, so a complaint with an empty second line shows only two
  // lines of text.
  for (int count = 0; count < 3 && std::getline(lines, line); ++count) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace

DecodedBus parse_i2c_annotations(const std::string& text, const std::string& where) {
  DecodedBus bus;
  std::istringstream lines(text);
  std::string line;
  std::size_t number = 0;
  // Points into bus.sequences, which may move its elements when it grows, so it is set again after
  // each push_back there. Null means no START is waiting for its STOP.
  DecodedSequence* open = nullptr;
  // Captures `line` and `number` by reference, so the message quotes the line being read at the
  // time of the call. Sequences read before it stay in `bus`; callers must look at `error` first.
  auto fail = [&](const std::string& what) {
    bus.error = fmt::format("{}: decoder line {}: {}: \"{}\"", where, number, what, line);
  };
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    // "SS-ES i2c-1: TEXT"
    const std::size_t dash = line.find('-');
    // The first ": " ends the decoder's name, so "100-170 i2c-1: Address write: 50" leaves
    // "Address write: 50" as the text and 100 as the sample.
    const std::size_t colon = line.find(": ");
    std::int64_t sample = 0;
    if (dash == std::string::npos || colon == std::string::npos ||
        std::from_chars(line.data(), line.data() + dash, sample).ec != std::errc{}) {
      fail("not an annotation of the i2c decoder");
      return bus;
    }
    const std::string_view what = std::string_view(line).substr(colon + 2);
    // Worked out afresh for each line, because adding a transfer can move the others. Address,
    // data and acknowledge lines apply to this latest transfer.
    DecodedTransfer* transfer = open != nullptr && !open->transfers.empty() ? &open->transfers.back() : nullptr;
    if (what == "Start" || what == "Start repeat") {
      // A plain START begins a new sequence even when the last one had no STOP, which then keeps
      // an empty stop_sample. A repeated START stays in the open sequence, unless there is none,
      // as when a capture begins in mid-transfer.
      if (what == "Start" || open == nullptr) {
        bus.sequences.push_back({sample, std::nullopt, {}});
        open = &bus.sequences.back();
      }
      open->transfers.push_back({sample, false, std::nullopt, std::nullopt, {}});
    } else if (what == "Stop") {
      // A STOP with no open sequence is passed over. Clearing `open` makes an address, data byte
      // or acknowledge that comes before the next START an error.
      if (open != nullptr) open->stop_sample = sample;
      open = nullptr;
    } else if (what == "Write" || what == "Read") {
      // The R/W bit on its own; the address annotation says it too.
    } else if (starts_with(what, "Address write: ") || starts_with(what, "Address read: ")) {
      const bool read = starts_with(what, "Address read: ");
      // 14 and 15 are the lengths of the two prefixes, trailing space included; 11 and 12 play the
      // same part for data below.
      const auto address = hex_byte(what.substr(read ? 14 : 15));
      if (!address || transfer == nullptr) {
        fail(transfer == nullptr ? "an address without a START" : "an address that is not a hexadecimal byte");
        return bus;
      }
      transfer->read = read;
      transfer->address = *address;
    } else if (starts_with(what, "Data write: ") || starts_with(what, "Data read: ")) {
      const bool read = starts_with(what, "Data read: ");
      const auto value = hex_byte(what.substr(read ? 11 : 12));
      if (!value || transfer == nullptr || !transfer->address) {
        fail(!value ? "a data byte that is not a hexadecimal byte" : "a data byte without an address");
        return bus;
      }
      // The acknowledge arrives on a later line, so it starts as none and stays so if the capture
      // ends first.
      transfer->bytes.push_back({*value, sample, std::nullopt});
    } else if (what == "ACK" || what == "NACK") {
      if (transfer == nullptr || !transfer->address) {
        fail("an acknowledge outside a transfer");
        return bus;
      }
      // An acknowledge line doesn't say what it answers. With no data bytes yet it belongs to the
      // address, otherwise to the latest byte: address, ACK, data, NACK gives an acknowledged
      // address and an unacknowledged byte.
      if (transfer->bytes.empty()) {
        transfer->address_acknowledged = what == "ACK";
      } else {
        transfer->bytes.back().acknowledged = what == "ACK";
      }
    } else {
      fail("an annotation this reader does not know");
      return bus;
    }
  }
  return bus;
}

std::string check_vcd_for_decoding(const fs::path& capture, const std::string& scl, const std::string& sda,
                                   std::uint64_t most_samples) {
  const std::string file = capture.string();
  std::ifstream in(capture, std::ios::binary);
  if (!in) return fmt::format("{}: cannot read", file);
  // The header: $timescale, then each $var's width and name, up to $enddefinitions.
  std::string header;
  std::string line;
  std::size_t number = 0;
  bool defined = false;
  while (std::getline(in, line)) {
    ++number;
    // Joined with spaces because a declaration such as $timescale may spread over several lines;
    // splitting on white space then reads both layouts alike.
    header += line + " ";
    if (line.find("$enddefinitions") != std::string::npos) {
      defined = true;
      break;
    }
  }
  if (!defined) return fmt::format("{}: a VCD without $enddefinitions: not a whole VCD header", file);
  std::istringstream words(header);
  std::vector<std::string> tokens;
  for (std::string word; words >> word;) tokens.push_back(word);
  double unit_s = 0;
  std::string timescale = "1 ns (none given)";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "$timescale" && i + 1 < tokens.size()) {
      // "1 ps", "10ns", "100 us": a number and a unit, together or apart.
      std::string text = tokens[i + 1];
      // A unit standing apart is glued on, so "10 ns" and "10ns" both become "10ns" before the
      // split at the first character that is not a digit.
      if (i + 2 < tokens.size() && tokens[i + 2] != "$end") text += tokens[i + 2];
      const std::size_t digits = text.find_first_not_of("0123456789");
      // A unit without a number counts as one of it: "ns" is 1 ns.
      const double count = digits == 0 ? 1.0 : std::strtod(text.substr(0, digits).c_str(), nullptr);
      const std::string unit = digits == std::string::npos ? "s" : text.substr(digits);
      const double scale = unit == "s"    ? 1.0
                           : unit == "ms" ? 1e-3
                           : unit == "us" ? 1e-6
                           : unit == "ns" ? 1e-9
                           : unit == "ps" ? 1e-12
                           : unit == "fs" ? 1e-15
                                          : 0.0;
      // An unknown unit has scale 0, and so does a count of 0, so the one test below refuses both.
      unit_s = count * scale;
      timescale = fmt::format("{} {}", digits == 0 ? "1" : text.substr(0, digits), unit);
      if (unit_s <= 0) return fmt::format("{}: a $timescale this reader does not know: \"{}\"", file, text);
    }
    // The tokens after $var are type, width, identifier and name, so the width is at i + 2 and the
    // name at i + 4.
    if (tokens[i] == "$var" && i + 4 < tokens.size()) {
      const std::string& name = tokens[i + 4];
      // Stays 0 when the width is not a number, which the test for 1 then refuses too.
      std::uint64_t width = 0;
      std::from_chars(tokens[i + 2].data(), tokens[i + 2].data() + tokens[i + 2].size(), width);
      if ((name == scl || name == sda) && width != 1) {
        return fmt::format(
            "{}: the signal \"{}\" is a vector of {} bits: the i2c decoder needs the clock and data as one-bit "
            "signals ($var wire 1)",
            file, name, tokens[i + 2]);
      }
    }
  }
  if (unit_s == 0) unit_s = 1e-9;  // none given: taken as 1 ns
  // The value changes: only times, values and the dump keywords; the last time is the capture's length.
  std::uint64_t last = 0;
  // Goes on from the line after $enddefinitions, with `number` still counting, so an error gives
  // the line in the whole file.
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Each time overwrites the one before, so after the loop `last` holds the final time in
      // timescale units.
      std::from_chars(line.data() + 1, line.data() + line.size(), last);
      continue;
    }
    if (line[0] == '$' && !starts_with(line, "$dump") && !starts_with(line, "$end")) {
      const std::string keyword = line.substr(0, line.find(' '));
      return fmt::format(
          "{}:{}: {} among the value changes: sigrok-cli's VCD reader loses the changes around it; remove it, or "
          "move it into the header before $enddefinitions",
          file, number, keyword);
    }
  }
  // Times count from 0, so a last time of N makes N + 1 samples. At 1 ps, a 3 ms capture ends at
  // 3,000,000,000 and is over the default limit; at 10 ns it ends at 300,000. The unit in seconds
  // serves only the message.
  const double samples = static_cast<double>(last) + 1;
  if (samples > static_cast<double>(most_samples)) {
    return fmt::format(
        "{}: its timescale of {} over {:.3f} s makes {:.3g} samples for sigrok-cli to decode (at most {:.3g}, "
        "about a minute): write the capture with a coarser timescale (10 ns resolves a 400 kHz bus), or cut it to "
        "the part that matters",
        file, timescale, static_cast<double>(last) * unit_s, samples, static_cast<double>(most_samples));
  }
  return {};
}

DecodedBus decode_i2c_capture(const fs::path& capture, const std::string& scl, const std::string& sda) {
  const std::string file = capture.string();
  if (capture.extension() == ".vcd") {
    if (std::string wrong = check_vcd_for_decoding(capture, scl, sda); !wrong.empty()) {
      DecodedBus refused;
      refused.error = wrong;
      return refused;
    }
  }
  std::error_code error;
  // sigrok-cli runs in the temporary folder, where a relative path would no longer lead to the
  // capture.
  const fs::path absolute = fs::absolute(capture, error);
  const std::string extension = capture.extension().string();
  // Shared by both runs, so the channels are checked on the same reading of the file that is later
  // decoded.
  std::vector<std::string> input = {"sigrok-cli", "-i", absolute.string()};
  if (extension == ".vcd") {
    input.insert(input.end(), {"-I", "vcd:skip=0"});  // times count from 0, as the file's do
  }
  sim::host::ProcessOptions options;
  options.work_dir = fs::temp_directory_path();
  options.time_limit = std::chrono::milliseconds(600'000);

  DecodedBus bus;
  std::vector<std::string> show = input;
  show.push_back("--show");
  const sim::host::ProcessOutput shown = sim::host::run_process(show, options);
  // Asked before exit_code, since a program that could not be run has no exit status to judge.
  if (!shown.ran()) {
    bus.error = fmt::format("{}: cannot run sigrok-cli (Debian's sigrok-cli package; scripts/setup.sh installs it): {}",
                            file, shown.failure);
    return bus;
  }
  std::istringstream lines(shown.out);
  std::string line;
  bool has_scl = false, has_sda = false;
  while (std::getline(lines, line)) {
    if (starts_with(line, "Samplerate: ")) bus.samplerate = std::strtoull(line.c_str() + 12, nullptr, 10);
    // The whole line must match, so a channel named "SCL2" does not pass for "SCL".
    if (line == "- " + scl + ": logic") has_scl = true;
    if (line == "- " + sda + ": logic") has_sda = true;
  }
  // Tested only after a successful exit; a failed run also lacks the rate, and its own complaint
  // below explains more.
  if (shown.exit_code == 0 && bus.samplerate == 0) {
    bus.error = fmt::format(
        "{}: the capture has no sample rate: without it no time of the capture can be known (save the session with "
        "its sample rate)",
        file);
    return bus;
  }
  if (shown.exit_code != 0) {
    const std::string why = first_lines(shown.err);
    bus.error = fmt::format("{}: sigrok-cli cannot read it as a capture{}", file, why.empty() ? "" : ": " + why);
    return bus;
  }
  if (!has_scl || !has_sda) {
    if (!has_scl && !has_sda) {
      bus.error =
          fmt::format("{}: the capture has no logic channels named \"{}\" and \"{}\" (clock and data)", file, scl, sda);
    } else {
      bus.error = fmt::format("{}: the capture has no logic channel named \"{}\" ({})", file, has_scl ? sda : scl,
                              has_scl ? "the data" : "the clock");
    }
    return bus;
  }
  // The clock and data go in by channel name, which the checks above have found in the capture.
  // The sample-number option adds the "SS-ES" prefix that the parser needs.
  std::vector<std::string> decode = input;
  decode.insert(decode.end(), {"-P", fmt::format("i2c:scl={}:sda={}", scl, sda), "-A", "i2c=addr-data",
                               "--protocol-decoder-samplenum"});
  const sim::host::ProcessOutput decoded = sim::host::run_process(decode, options);
  // Anything on the error stream counts as a failure even with exit code 0, so a decoder that
  // complains does not yield a partial result as if it were whole.
  if (!decoded.ran() || decoded.exit_code != 0 || !decoded.err.empty()) {
    const std::string why = decoded.ran() ? first_lines(decoded.err) : decoded.failure;
    bus.error = fmt::format("{}: sigrok-cli's i2c decoder failed{}", file, why.empty() ? "" : ": " + why);
    return bus;
  }
  DecodedBus parsed = parse_i2c_annotations(decoded.out, file);
  // The annotations carry sample numbers but no rate, so the rate comes from the first run.
  parsed.samplerate = bus.samplerate;
  return parsed;
}

}  // namespace tools
