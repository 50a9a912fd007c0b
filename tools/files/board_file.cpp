// Board files: TOML read over the built-in board. Every key is optional; whatever a file says must be a key this
// reader knows, of the right type and in range, or the file is refused with the first thing wrong in it (the one on
// the earliest line), as "FILE:LINE: KEY: what is wrong". Nothing a file says is dropped or rounded silently.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sim/chip/vy3310_model.h"
#include "sim/field/wmm.h"
#include "sim/time.h"
#include "tools/files/board_description.h"
#include "tools/files/text_file.h"
#include "tools/files/toml_reading.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// Serves twice: as the default upper end of a NumberRange, and as the value of high that makes
// bounds() leave the upper limit out of its message.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The longest ROTM row the driver reads; a longer one would be cut short on the way in.
constexpr std::size_t kRotmRowMaxCharacters = 20;

// Device and chip figures a board may give (see read_device).
constexpr double kLargestHeadingDeg = 1.0e6;
constexpr double kFastestTurnDps = 36000.0;
// Shared by noise_ut, which runs from 0, and by each self_field_ut axis, which runs to the same
// size on either side of 0.
constexpr double kLargestFieldUt = 10000.0;

// The World Magnetic Model 2025 is valid for five years from its epoch, 2024-11-13.
struct Day {
  // The members must stay in the order year, month, day: the defaulted comparison takes them in
  // turn. So 2025-01-01 comes after 2024-11-13, because the year decides before the smaller month
  // is looked at.
  int year, month, day;
  auto operator<=>(const Day&) const = default;
};
constexpr Day kFirstDay = {2024, 11, 13};
// Both end days are themselves accepted: 2029-11-13 passes and 2029-11-14 is refused.
constexpr Day kLastDay = {2029, 11, 13};

// How far a mounting may be from a proper rotation: rows written with four or five decimals are.
constexpr double kMountingTolerance = 1e-3;

// An integer as the file wrote it: in hexadecimal when it was written so.
std::string shown(const toml::value<std::int64_t>& value) {
  // Repeating the file's own notation lets the user find the number by eye: identity = 0x1FF is
  // reported as "must be between 0 and 255, not 0x1FF", while 511 is reported as 511.
  if (!!(value.flags() & toml::value_flags::format_as_hexadecimal) && value.get() >= 0) {
    return fmt::format("0x{:X}", value.get());
  }
  return fmt::format("{}", value.get());
}

template <typename T>
std::string bounds(T low, T high, bool low_open, T unbounded) {
  if (high == unbounded) {
    return low_open ? fmt::format("must be greater than {}", low) : fmt::format("must be {} or more", low);
  }
  if (low_open) return fmt::format("must be greater than {} and at most {}", low, high);
  return fmt::format("must be between {} and {}", low, high);
}

// The range a number must lie in. high is itself allowed; low is too unless low_open is set. A
// default-made range accepts every finite number, as the mounting entries need.
struct NumberRange {
  double low = -kInfinity;
  double high = kInfinity;
  bool low_open = false;
};

// Compares without regard to case, so "boulder" finds "Boulder". The sizes are compared first
// because std::equal is given no end for b and would otherwise read past it. The casts are needed
// because std::tolower is undefined for a negative char.
bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Each helper below writes to its target only after its checks have passed, so an absent or
// refused key leaves the value that was there. Problems are recorded and reading goes on, which is
// what lets the earliest line win although keys are read in a fixed order.
class BoardReader : TomlReader {
 public:
  BoardReader(std::string file, fs::path folder) : TomlReader(std::move(file), std::move(folder)) {}

  // Returns nothing when the file is good. The board may already hold some of the file's values
  // when a problem is returned, so the caller must discard it then. Unknown keys are reported
  // after the sections have been read, and first_problem() comes last so that it can weigh the
  // problems from every step.
  std::optional<std::string> read(const toml::table& root, BoardDescription& board) {
    if (const auto* name = string(root, "", "name")) board.name = *name;
    if (const auto* place = table(root, "place")) read_place(*place, board);
    if (const auto* device = table(root, "device")) read_device(*device, board);
    if (const auto* chip = table(root, "chip")) read_chip(*chip, board);
    if (const auto* bus = table(root, "bus")) read_bus(*bus, board);
    if (const auto* firmware = table(root, "firmware")) read_firmware(*firmware, board);
    report_unknown_keys();
    return first_problem();
  }

 private:
  // Chooses the wording by where the unknown key stands: inside a section it lists that section's
  // keys, for a table at the top level it lists the tables, and for another top-level key it lists
  // both.
  std::string unknown(const KnownKeys& known, std::string_view, const toml::node& node) const override {
    if (!known.section.empty()) return fmt::format("unknown key; [{}] has {}", known.section, joined(known.keys));
    if (node.is_table()) return fmt::format("unknown table; the tables are {}", joined(known.tables));
    // Table names can be among the top-level keys as well, so they are filtered out here;
    // otherwise the message would name them twice.
    std::vector<std::string_view> values;
    for (std::string_view key : known.keys) {
      if (std::find(known.tables.begin(), known.tables.end(), key) == known.tables.end()) values.push_back(key);
    }
    return fmt::format("unknown key; the top level has {} and the tables {}", joined(values), joined(known.tables));
  }

  const toml::table* table(const toml::table& root, std::string_view key) {
    const toml::node* node = get(root, "", key, KeyKind::table);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) {
      wrong_type(*node, key, "a table");
      return nullptr;
    }
    return node->as_table();
  }

  // The pointer leads into the parsed document and lasts only as long as that does, so callers
  // copy the text into the board. Null means absent or of the wrong type; in the second case the
  // problem is already recorded.
  const std::string* string(const toml::table& table, std::string_view section, std::string_view key) {
    const toml::node* node = get(table, section, key);
    if (node == nullptr) return nullptr;
    if (!node->is_string()) {
      wrong_type(*node, dotted(section, key), "a string");
      return nullptr;
    }
    return &node->as_string()->get();
  }

  bool boolean(const toml::table& table, std::string_view section, std::string_view key, bool& out) {
    const toml::node* node = get(table, section, key);
    if (node == nullptr) return false;
    if (!node->is_boolean()) {
      wrong_type(*node, dotted(section, key), "true or false");
      return false;
    }
    out = node->as_boolean()->get();
    return true;
  }

  // A number (integer or floating point), finite and within the range.
  bool number_node(const toml::node& node, const std::string& name, NumberRange range, double& out) {
    // Integers are accepted too, so heading_deg = 30 reads the same as 30.0.
    double value = 0.0;
    if (const auto* integer = node.as_integer()) {
      value = static_cast<double>(integer->get());
    } else if (const auto* floating = node.as_floating_point()) {
      value = floating->get();
    } else {
      wrong_type(node, name, "a number");
      return false;
    }
    // TOML can write inf and nan. Without this test an infinity would pass a range with no upper
    // limit, since inf > inf is false.
    if (!std::isfinite(value)) {
      fail(node, name, fmt::format("must be a finite number, not {}", value));
      return false;
    }
    // With low = 0 and low_open set, 0 is refused and 0.0001 passes; without it, 0 passes as well.
    const bool above = range.low_open ? value > range.low : value >= range.low;
    if (!above || value > range.high) {
      fail(node, name, fmt::format("{}, not {}", bounds(range.low, range.high, range.low_open, kInfinity), value));
      return false;
    }
    out = value;
    return true;
  }

  // False covers both an absent key and a refused one. Callers need not tell them apart, because a
  // refusal has already been recorded.
  bool number(const toml::table& table, std::string_view section, std::string_view key, NumberRange range,
              double& out) {
    const toml::node* node = get(table, section, key);
    return node != nullptr && number_node(*node, dotted(section, key), range, out);
  }

  // A length of time that the simulation holds in whole 100-ns ticks.
  bool whole_ticks(const toml::node& node, const std::string& name, double value, sim::Ticks per_unit,
                   std::string_view unit) {
    // The product is compared with the nearest whole number, not tested for equality, since
    // decimals such as 0.0003 have no exact binary form. At 10000 ticks to the millisecond, 0.0003
    // ms comes to 3 ticks within rounding and passes, while 0.00015 ms comes to 1.5 and is
    // refused.
    const double ticks = value * static_cast<double>(per_unit);
    if (std::fabs(ticks - std::round(ticks)) > 1e-6) {
      fail(node, name,
           fmt::format("{} {} is finer than the simulation's 100 ns step: give a multiple of {} {}", value, unit,
                       1.0 / static_cast<double>(per_unit), unit));
      return false;
    }
    return true;
  }

  // The range is checked before the tick step, so a bad value gets one problem, not two.
  // zero_allowed is turned round into low_open: a measurement period of 0 is refused, a DRDY delay
  // of 0 is accepted.
  bool milliseconds(const toml::table& table, std::string_view section, std::string_view key, bool zero_allowed,
                    double& out) {
    const toml::node* node = get(table, section, key);
    if (node == nullptr) return false;
    const std::string name = dotted(section, key);
    double value = 0.0;
    if (!number_node(*node, name, {0.0, kLongestMilliseconds, !zero_allowed}, value)) return false;
    if (!whole_ticks(*node, name, value, sim::kTicksPerMillisecond, "ms")) return false;
    out = value;
    return true;
  }

  // An integer within [low, high]; high == INT64_MAX means no upper bound.
  bool integer_node(const toml::node& node, const std::string& name, std::int64_t low, std::int64_t high,
                    std::int64_t& out) {
    // There is no conversion from floating point: 10.0 is refused where an integer is wanted, even
    // though its value is whole.
    const auto* integer = node.as_integer();
    if (integer == nullptr) {
      wrong_type(node, name, "an integer");
      return false;
    }
    if (integer->get() < low || integer->get() > high) {
      fail(node, name, fmt::format("{}, not {}", bounds(low, high, false, kInt64Max), shown(*integer)));
      return false;
    }
    out = integer->get();
    return true;
  }

  // The caller must give bounds that fit T, because the cast does not check: 0 to 255 for a
  // std::uint8_t, 0 to 1023 for the 16-bit address. A wider range would let a value wrap round
  // unnoticed.
  template <typename T>
  bool integer(const toml::table& table, std::string_view section, std::string_view key, std::int64_t low,
               std::int64_t high, T& out) {
    const toml::node* node = get(table, section, key);
    std::int64_t value = 0;
    if (node == nullptr || !integer_node(*node, dotted(section, key), low, high, value)) return false;
    out = static_cast<T>(value);
    return true;
  }

  // An array of exactly `count` entries, each checked by `entry(node, dotted name with index)`.
  template <typename Entry>
  bool array(const toml::table& table, std::string_view section, std::string_view key, std::size_t count,
             std::string_view what, std::string_view noun, Entry entry) {
    const toml::node* node = get(table, section, key);
    if (node == nullptr) return false;
    const std::string name = dotted(section, key);
    const toml::array* items = node->as_array();
    if (items == nullptr) {
      wrong_type(*node, name, what);
      return false;
    }
    // Checked before the loop, which indexes the array up to count.
    if (items->size() != count) {
      fail(*node, name, fmt::format("must have exactly {} {}, not {}", count, noun, items->size()));
      return false;
    }
    bool good = true;
    // entry() stands before && so that it runs for every item, even after one has failed. With the
    // operands swapped, the first bad entry would stop the checks on those after it.
    for (std::size_t i = 0; i < count; ++i) good = entry((*items)[i], fmt::format("{}[{}]", name, i), i) && good;
    return good;
  }

  void read_place(const toml::table& place, BoardDescription& board) {
    // The nodes are fetched apart from their values because the rules on which keys go together
    // depend on presence, not validity. With latitude = 95 and longitude = 0, the latitude is
    // refused for its range but still counts as given, so longitude is not also blamed for lacking
    // a partner.
    const toml::node* name_node = get(place, "place", "name");
    const toml::node* latitude_node = get(place, "place", "latitude");
    const toml::node* longitude_node = get(place, "place", "longitude");
    const toml::node* height_node = get(place, "place", "height_km");

    if (const std::string* name = string(place, "place", "name")) {
      const auto places = sim::field::named_places();
      const auto known = std::find_if(places.begin(), places.end(), [&](const sim::field::NamedPlace& candidate) {
        return ascii_equal(candidate.name, *name);
      });
      if (known == places.end() || !sim::field::named_place(*name)) {
        std::vector<std::string_view> names;
        for (const auto& candidate : places) names.push_back(candidate.name);
        fail(*name_node, "place.name",
             fmt::format("unknown place \"{}\"; the known places are {}", *name, joined(names)));
      } else {
        // Stores the spelling from the list of known places, not the file's, so code that uses
        // board.place need not ignore case.
        board.place = std::string(known->name);
      }
    }
    double latitude = 0.0, longitude = 0.0;
    // The optional is set only from a value that passed, so a latitude in the board is within -90
    // to 90.
    if (number(place, "place", "latitude", {-90.0, 90.0}, latitude)) board.latitude_deg = latitude;
    if (number(place, "place", "longitude", {-180.0, 180.0}, longitude)) board.longitude_deg = longitude;
    // Written straight into the board: coordinates given without a height keep the default of
    // 1.655 km.
    number(place, "place", "height_km", {-1.0, 100.0}, board.height_km);

    // A named place, or an explicit location: latitude and longitude together, and the height only with them.
    const toml::node* coordinate = latitude_node != nullptr ? latitude_node : longitude_node;
    // The cases exclude each other, so a name with a lone latitude is reported as a conflict and
    // not also as a missing longitude.
    if (name_node != nullptr && coordinate != nullptr) {
      conflict(*name_node, "place.name", *coordinate, latitude_node != nullptr ? "place.latitude" : "place.longitude",
               "a board is at a named place or at a latitude and longitude, not both");
    } else if (latitude_node != nullptr && longitude_node == nullptr) {
      fail(*latitude_node, "place.latitude", "needs place.longitude too");
    } else if (longitude_node != nullptr && latitude_node == nullptr) {
      fail(*longitude_node, "place.longitude", "needs place.latitude too");
    }
    // Kept out of the chain above, since a height can be out of place whether or not a name is
    // given. Beside coordinates it raises no problem of its own, even if those conflict with a
    // name.
    if (height_node != nullptr && coordinate == nullptr) {
      fail(*height_node, "place.height_km",
           "goes with place.latitude and place.longitude; a named place has its own height");
    }

    if (const toml::node* date_node = get(place, "place", "date")) {
      const auto* date = date_node->as_date();
      // A quoted date or a date with a time is another TOML type and is refused here.
      if (date == nullptr) {
        wrong_type(*date_node, "place.date", "a local date such as 2026-06-01");
      } else {
        const Day day = {date->get().year, date->get().month, date->get().day};
        if (day < kFirstDay || day > kLastDay) {
          fail(*date_node, "place.date",
               fmt::format("must be between {:04}-{:02}-{:02} and {:04}-{:02}-{:02} (the World Magnetic Model "
                           "2025's span), not {:04}-{:02}-{:02}",
                           kFirstDay.year, kFirstDay.month, kFirstDay.day, kLastDay.year, kLastDay.month, kLastDay.day,
                           day.year, day.month, day.day));
        } else {
          board.year = day.year;
          board.month = day.month;
          board.day = day.day;
        }
      }
    }
  }

  // Two keys that cannot be given together: the one later in the file is the one reported.
  void conflict(const toml::node& a, std::string_view a_key, const toml::node& b, std::string_view b_key,
                std::string_view why) {
    // Two keys on the same line, as in an inline table, count as a first, so b is the one
    // reported.
    const bool a_first = a.source().begin.line <= b.source().begin.line;
    const toml::node& later = a_first ? b : a;
    const toml::node& earlier = a_first ? a : b;
    fail(later, a_first ? b_key : a_key,
         fmt::format("cannot go with {} (line {}): {}", a_first ? a_key : b_key, earlier.source().begin.line, why));
  }

  void read_device(const toml::table& device, BoardDescription& board) {
    // Bounds that keep every figure computed from these finite and meaningful over the longest run (a million
    // seconds): a heading within a million degrees, at most 100 turns a second, noise and self field within
    // twice the chip's range of +-4912 uT.
    number(device, "device", "heading_deg", {-kLargestHeadingDeg, kLargestHeadingDeg}, board.heading_deg);
    number(device, "device", "turn_rate_dps", {-kFastestTurnDps, kFastestTurnDps}, board.turn_rate_dps);
    number(device, "device", "noise_ut", {0.0, kLargestFieldUt}, board.noise_ut);
    // TOML integers are signed 64-bit, so the upper half of the unsigned seed's range cannot be
    // given.
    integer(device, "device", "noise_seed", 0, kInt64Max, board.noise_seed);
  }

  void read_chip(const toml::table& chip, BoardDescription& board) {
    // Filled on the side and copied once all three entries have passed: [0x9A, 300, 0xB3] changes
    // none of the board's bytes.
    std::array<std::uint8_t, 3> adjustment{};
    if (array(chip, "chip", "adjustment", 3, "an array of 3 integers", "entries (ASAX, ASAY, ASAZ)",
              [&](const toml::node& node, const std::string& name, std::size_t i) {
                std::int64_t value = 0;
                if (!integer_node(node, name, 0, 255, value)) return false;
                adjustment[i] = static_cast<std::uint8_t>(value);
                return true;
              })) {
      board.adjustment = adjustment;
    }
    integer(chip, "chip", "identity", 0, 255, board.identity);
    milliseconds(chip, "chip", "measurement_period_ms", false, board.measurement_period_ms);
    milliseconds(chip, "chip", "drdy_delay_ms", true, board.drdy_delay_ms);
    boolean(chip, "chip", "drdy_never", board.drdy_never);
    // The key takes two types, a number or the word "never", so the node is examined directly and
    // not through a helper for one type.
    if (const toml::node* reset = get(chip, "chip", "soft_reset_us")) {
      const std::string name = "chip.soft_reset_us";
      if (const auto* text = reset->as_string()) {
        if (text->get() == "never") {
          // Clears the default of 50 us; an empty soft_reset_us is how the board says that the
          // reset does not complete.
          board.soft_reset_us.reset();
        } else {
          fail(*reset, name, fmt::format("must be a number of microseconds or \"never\", not \"{}\"", text->get()));
        }
      } else if (reset->is_number()) {
        double value = 0.0;
        // The limit is the one for milliseconds, expressed in microseconds. The && skips the tick
        // check once the range has failed.
        if (number_node(*reset, name, {0.0, kLongestMilliseconds * 1000.0}, value) &&
            whole_ticks(*reset, name, value, sim::kTicksPerMicrosecond, "us")) {
          board.soft_reset_us = value;
        }
      } else {
        wrong_type(*reset, name, "a number of microseconds or \"never\"");
      }
    }
    std::array<double, 3> self_field{};
    if (array(chip, "chip", "self_field_ut", 3, "an array of 3 numbers", "numbers (X, Y, Z)",
              [&](const toml::node& node, const std::string& name, std::size_t i) {
                return number_node(node, name, {-kLargestFieldUt, kLargestFieldUt}, self_field[i]);
              })) {
      board.self_field_ut = self_field;
    }
    if (const std::string* given = string(chip, "chip", "capture")) {
      if (auto path = existing_file(*get(chip, "chip", "capture"), "chip.capture", *given)) board.capture = *path;
    }
    for (const auto& [key, target] :
         {std::pair{"capture_scl", &board.capture_scl}, {"capture_sda", &board.capture_sda}}) {
      // The channel names are read whether or not a capture is given; an absent one keeps its
      // default, "SCL" or "SDA".
      if (const std::string* name = string(chip, "chip", key)) {
        if (name->empty()) {
          fail(*get(chip, "chip", key), fmt::format("chip.{}", key),
               "must name a channel of the capture, not be empty");
        } else {
          *target = *name;
        }
      }
    }
    read_mounting(chip, board);
    integer(chip, "chip", "start_mode", 0, 15, board.start_mode);
  }

  // A file named relative to the board file's folder, which must exist.
  std::optional<fs::path> existing_file(const toml::node& node, const std::string& name, const std::string& given) {
    // Joined to the folder, an empty name would give the folder itself, and the message would then
    // be a puzzling "not a file".
    if (given.empty()) {
      fail(node, name, "must name a file, not be empty");
      return std::nullopt;
    }
    // An absolute name replaces the folder when joined. A relative one is tidied as text:
    // "logs/../run.csv" beside boards/a.toml becomes boards/run.csv.
    const fs::path path = (folder_ / fs::path(given)).lexically_normal();
    // Passing an error code keeps fs::status from throwing. The code itself is not read, because
    // the returned status already tells a missing path from one that exists.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
      fail(node, name, fmt::format("no such file: {}", path.string()));
    } else if (!fs::is_regular_file(status)) {
      fail(node, name, fmt::format("not a file: {}", path.string()));
    } else {
      return path;
    }
    return std::nullopt;
  }

  // Accepts a matrix only if it is a rotation, within kMountingTolerance. It is stored row by row:
  // row r, column c is m[3 * r + c], so row 1, column 2 is m[5].
  void read_mounting(const toml::table& chip, BoardDescription& board) {
    std::array<double, 9> m{};
    if (!array(chip, "chip", "mounting", 3, "an array of 3 rows of 3 numbers", "rows",
               [&](const toml::node& row, const std::string& name, std::size_t r) {
                 const toml::array* items = row.as_array();
                 if (items == nullptr) {
                   wrong_type(row, name, "an array of 3 numbers");
                   return false;
                 }
                 if (items->size() != 3) {
                   fail(row, name, fmt::format("must have exactly 3 numbers, not {}", items->size()));
                   return false;
                 }
                 bool good = true;
                 for (std::size_t c = 0; c < 3; ++c) {
                   good = number_node((*items)[c], fmt::format("{}[{}]", name, c), {}, m[3 * r + c]) && good;
                 }
                 return good;
               })) {
      return;
    }
    // For a rotation, each row times itself gives 1 and times another row gives 0; worst is the
    // largest departure from that. A row of 0.7071 0.7071 0 gives 0.99998, off by about 0.00002,
    // and passes. With 0.71 it gives 1.0082, off by 0.0082, and is refused.
    double worst = 0;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const double dot = m[3 * r] * m[3 * c] + m[3 * r + 1] * m[3 * c + 1] + m[3 * r + 2] * m[3 * c + 2];
        worst = std::max(worst, std::fabs(dot - (r == c ? 1.0 : 0.0)));
      }
    }
    const double determinant =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Tested before the determinant, whose sign tells a rotation from a reflection only once the
    // rows are known to be orthonormal. Rows 1 0 0, 0 1 0, 0 0 -1 pass here but have determinant
    // -1 and are refused below; 1 0 0, 0 -1 0, 0 0 -1 has determinant 1 and is accepted.
    if (worst > kMountingTolerance) {
      fail(*get(chip, "chip", "mounting"), "chip.mounting",
           fmt::format("must be a rotation: its rows are off orthonormal by {:.3g} (at most {} allowed)", worst,
                       kMountingTolerance));
    } else if (determinant < 0) {
      fail(*get(chip, "chip", "mounting"), "chip.mounting",
           "is a reflection (determinant -1): no chip can be mounted so; a chip upside down is a rotation by 180 "
           "degrees about X or Y");
    } else {
      board.mounting = m;
    }
  }

  void read_bus(const toml::table& bus, BoardDescription& board) {
    // A clock that is too fast gets a message of its own, naming the chip's limit. Everything
    // else, including a wrong type or a value below 1000, goes to integer(), so a bad clock is
    // reported once.
    if (const toml::node* clock = get(bus, "bus", "clock_hz");
        clock != nullptr && clock->as_integer() != nullptr &&
        clock->as_integer()->get() > sim::chip::kVy3310MaxBusClockHz) {
      fail(*clock, "bus.clock_hz",
           fmt::format("the VY3310's I2C interface is specified up to {} Hz (fast mode), not {}",
                       sim::chip::kVy3310MaxBusClockHz, shown(*clock->as_integer())));
    } else {
      integer(bus, "bus", "clock_hz", 1000, sim::chip::kVy3310MaxBusClockHz, board.clock_hz);
    }
    // 1023 is the largest ten-bit number, so addresses beyond the seven-bit limit of 127 can be
    // given too.
    integer(bus, "bus", "address", 0, 1023, board.address);
    integer(bus, "bus", "connection_id", 0, kInt64Max, board.connection_id);
    boolean(bus, "bus", "interrupt", board.interrupt);
  }

  void read_firmware(const toml::table& firmware, BoardDescription& board) {
    const toml::node* rotm = get(firmware, "firmware", "rotm");
    const toml::node* asl = get(firmware, "firmware", "asl");
    // Presence alone makes the conflict, so rotm = false beside an ASL file is refused as well.
    // Returning here leaves the firmware settings at their defaults.
    if (rotm != nullptr && asl != nullptr) {
      conflict(*rotm, "firmware.rotm", *asl, "firmware.asl",
               "the firmware comes from an ASL file or from rotm, not both");
      return;
    }
    if (rotm != nullptr && rotm->is_boolean()) {
      if (rotm->as_boolean()->get()) {
        fail(*rotm, "firmware.rotm", "must be 3 row strings, or false for a firmware without ROTM, not true");
      } else {
        // The default rows stay in board.rotm, so has_rotm, not an empty rotm, is what marks a
        // firmware without the method.
        board.has_rotm = false;
      }
    } else if (rotm != nullptr) {
      // Sized in advance because the callback assigns rows by index.
      std::vector<std::string> rows(3);
      if (array(firmware, "firmware", "rotm", 3, "an array of 3 strings, or false", "rows",
                [&](const toml::node& node, const std::string& name, std::size_t i) {
                  const auto* row = node.as_string();
                  if (row == nullptr) {
                    wrong_type(node, name, "a string");
                    return false;
                  }
                  if (row->get().size() > kRotmRowMaxCharacters) {
                    fail(node, name,
                         fmt::format("is {} characters long; the driver reads at most {}", row->get().size(),
                                     kRotmRowMaxCharacters));
                    return false;
                  }
                  rows[i] = row->get();
                  return true;
                })) {
        board.rotm = std::move(rows);
        board.has_rotm = true;
      }
    }
    // asl cannot be null inside this block: string() returned a value for the same key. The path
    // is resolved against the board file's folder as in existing_file(), and has_rotm and rotm
    // keep their defaults.
    if (const std::string* given = string(firmware, "firmware", "asl")) {
      if (given->empty()) {
        fail(*asl, "firmware.asl", "must name an ASL file, not be empty");
        return;
      }
      const fs::path path = (folder_ / fs::path(*given)).lexically_normal();
      std::error_code error;
      const fs::file_status status = fs::status(path, error);
      if (!fs::exists(status)) {
        fail(*asl, "firmware.asl", fmt::format("no such file: {}", path.string()));
      } else if (!fs::is_regular_file(status)) {
        fail(*asl, "firmware.asl", fmt::format("not a file: {}", path.string()));
      } else {
        board.firmware_asl = path;
      }
    }
  }
};

}  // namespace

// Fills a local board and hands it over only if the whole file was good, so a caller sees either a
// complete board with an empty error, or an error and no board. A bare file name has an empty
// parent path, so names inside that file are then resolved against the working directory.
BoardFileResult load_board_file(const std::filesystem::path& path) {
  BoardDescription board;
  const std::optional<std::string> error = load_toml_file(
      path, [&](const toml::table& root) { return BoardReader(path.string(), path.parent_path()).read(root, board); });
  if (error) return {std::nullopt, *error};
  return {std::move(board), {}};
}

}  // namespace tools
