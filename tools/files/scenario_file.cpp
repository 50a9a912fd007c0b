// Scenario files. The reader follows board files: every key must be known, of the right type and in range, and
// the first thing wrong (the one on the earliest line) is reported as "FILE:LINE: KEY: reason".
#include "tools/files/scenario_file.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>

#include "sim/time.h"
#include "tools/files/text_file.h"
#include "tools/files/toml_reading.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

// One row of the table below: the name a scenario file uses and the status it stands for.
struct NamedStatus {
  std::string_view name;
  NTSTATUS status;
};
// parse_status() searches this table and status_names() lists it, so a row added here is both
// accepted and named in the error text.
constexpr NamedStatus kStatuses[] = {
    {"success", STATUS_SUCCESS},
    {"timeout", STATUS_TIMEOUT},
    {"buffer_overflow", STATUS_BUFFER_OVERFLOW},
    {"unsuccessful", STATUS_UNSUCCESSFUL},
    {"not_implemented", STATUS_NOT_IMPLEMENTED},
    {"invalid_handle", STATUS_INVALID_HANDLE},
    {"invalid_parameter", STATUS_INVALID_PARAMETER},
    {"no_such_device", STATUS_NO_SUCH_DEVICE},
    {"invalid_device_request", STATUS_INVALID_DEVICE_REQUEST},
    {"buffer_too_small", STATUS_BUFFER_TOO_SMALL},
    {"object_type_mismatch", STATUS_OBJECT_TYPE_MISMATCH},
    {"object_name_not_found", STATUS_OBJECT_NAME_NOT_FOUND},
    {"insufficient_resources", STATUS_INSUFFICIENT_RESOURCES},
    {"device_not_ready", STATUS_DEVICE_NOT_READY},
    {"io_timeout", STATUS_IO_TIMEOUT},
    {"device_protocol_error", STATUS_DEVICE_PROTOCOL_ERROR},
    {"invalid_device_state", STATUS_INVALID_DEVICE_STATE},
    {"acpi_invalid_data", STATUS_ACPI_INVALID_DATA},
};

// For the message about an unknown status, in the table's order.
std::string status_names() {
  std::string text;
  for (const auto& named : kStatuses) {
    if (!text.empty()) text += ", ";
    text += named.name;
  }
  return text;
}

// A status by name or as hexadecimal "0x" and 1 to 8 digits.
std::optional<NTSTATUS> parse_status(std::string_view text) {
  // The names match exactly, case included; only the hexadecimal form takes either case.
  for (const auto& named : kStatuses) {
    if (named.name == text) return named.status;
  }
  // 3 to 10 characters are "0x" and 1 to 8 digits. The upper limit also keeps the value within 32
  // bits, so the loop below cannot overflow.
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text.substr(2)) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Each digit moves the ones before it up by four bits: "0xC0" gives 12, then 12 * 16 + 0 =
    // 192.
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  // NTSTATUS is signed, so a value with its top bit set, such as 0xC0000001, becomes a negative
  // number with the same bits.
  return static_cast<NTSTATUS>(value);
}

// Fills a Scenario from one parsed TOML table. The small readers (string, boolean, integer,
// number, ticks, status) check one value each, write to their output only when it is good, and
// otherwise note a problem. The section readers go on after a problem rather than stop, so that
// the one on the earliest line can be picked at the end, whatever order the keys are read in.
class ScenarioReader : TomlReader {
 public:
  ScenarioReader(std::string file, fs::path folder) : TomlReader(std::move(file), std::move(folder)) {}

  // Returns the problem to report, or nothing. After a problem `scenario` may be partly filled and
  // must not be used; load_scenario() drops it.
  std::optional<std::string> read(const toml::table& root, Scenario& scenario) {
    scenario.file = file_;
    if (const toml::node* name = get(root, "", "name")) {
      if (const std::string* text = string(*name, "name")) scenario.name = *text;
    } else {
      fail(1, "name", "missing; a scenario has a name");
    }
    if (const toml::node* board = get(root, "", "board")) read_board(*board, scenario);
    if (const toml::node* node = get(root, "", "virtual")) boolean(*node, "virtual", scenario.virtual_time);
    // TOML integers are signed 64-bit, so this takes any that is not negative.
    if (const toml::node* node = get(root, "", "seed")) integer(*node, "seed", 0, kInt64Max, scenario.seed);
    each_table(root, "step",
               [&](const toml::table& step, const std::string& name) { read_step(step, name, scenario); });
    // Asked for separately, as each_table() takes an absent key as no entries, which is right for
    // the two kinds of fault but not for steps.
    if (get(root, "", "step") == nullptr) fail(1, "step", "missing; a scenario has at least one [[step]]");
    each_table(root, "fault",
               [&](const toml::table& fault, const std::string& name) { read_fault(fault, name, scenario); });
    each_table(root, "platform_fault",
               [&](const toml::table& fault, const std::string& name) { read_platform_fault(fault, name, scenario); });
    if (const toml::node* expect = get(root, "", "expect")) {
      if (const toml::table* table = expect->as_table()) {
        read_expect(*table, scenario);
      } else {
        wrong_type(*expect, "expect", "a table");
      }
    }
    // Comes after the sections were read, since keys are named to the base class only through the
    // get() calls made on the way. A new key therefore needs its get() before this point, also
    // when its value is not used.
    report_unknown_keys();
    return first_problem();
  }

 private:
  // The base class's hook for the text about a key nobody asked for; an empty section name is the
  // top level.
  std::string unknown(const KnownKeys& known, std::string_view, const toml::node&) const override {
    return fmt::format("unknown key; {} has {}", known.section.empty() ? "the top level" : known.section,
                       joined(known.keys));
  }

  // An array of tables ([[key]]): each entry, named "key[i]".
  template <typename Entry>
  void each_table(const toml::table& root, std::string_view key, Entry entry) {
    const toml::node* node = get(root, "", key);
    if (node == nullptr) return;
    const toml::array* items = node->as_array();
    // Checked for the whole array first, so that as_table() in the loop below cannot give null.
    if (items == nullptr || !items->is_array_of_tables()) {
      wrong_type(*node, key, fmt::format("an array of tables ([[{}]])", key));
      return;
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      // The index counts from 0: the third [[step]] is "step[2]" in an error text.
      entry(*(*items)[i].as_table(), fmt::format("{}[{}]", key, i));
    }
  }

  // The pointer leads into the parsed table and is valid only as long as that is. Null means that
  // the problem was noted, so a caller just skips the value.
  const std::string* string(const toml::node& node, std::string_view name) {
    if (!node.is_string()) {
      wrong_type(node, name, "a string");
      return nullptr;
    }
    return &node.as_string()->get();
  }

  // On false `out` keeps what it had, so a default set by the caller stands.
  bool boolean(const toml::node& node, std::string_view name, bool& out) {
    if (!node.is_boolean()) {
      wrong_type(node, name, "true or false");
      return false;
    }
    out = node.as_boolean()->get();
    return true;
  }

  // The caller's `low` and `high` must fit T, as the value is cast to it after the check: a
  // register, read into 8 bits, is given 0 to 255.
  template <typename T>
  bool integer(const toml::node& node, std::string_view name, std::int64_t low, std::int64_t high, T& out) {
    const auto* value = node.as_integer();
    if (value == nullptr) {
      wrong_type(node, name, "an integer");
      return false;
    }
    // Compared as 64-bit integers, before the cast: 256 for a register is refused here and does
    // not wrap to 0.
    if (value->get() < low || value->get() > high) {
      // kInt64Max as the upper limit means there is none to speak of, so the text names just the
      // lower one.
      fail(node, name,
           high == kInt64Max ? fmt::format("must be {} or more, not {}", low, value->get())
                             : fmt::format("must be between {} and {}, not {}", low, high, value->get()));
      return false;
    }
    out = static_cast<T>(value->get());
    return true;
  }

  // Takes an integer as well, so 5 and 5.0 mean the same to whoever writes the file.
  bool number(const toml::node& node, std::string_view name, double low, double high, double& out) {
    double value = 0.0;
    if (const auto* integer = node.as_integer()) {
      value = static_cast<double>(integer->get());
    } else if (const auto* floating = node.as_floating_point()) {
      value = floating->get();
    } else {
      wrong_type(node, name, "a number");
      return false;
    }
    // TOML has inf and nan. A nan is neither below `low` nor above `high`, so the range check
    // alone would let it through.
    if (!std::isfinite(value) || value < low || value > high) {
      fail(node, name, fmt::format("must be between {} and {}, not {}", low, high, value));
      return false;
    }
    out = value;
    return true;
  }

  // Milliseconds, 0 to an hour, in whole 100-ns ticks.
  bool ticks(const toml::node& node, std::string_view name, sim::Ticks& out) {
    double value = 0.0;
    if (!number(node, name, 0.0, kLongestMilliseconds, value)) return false;
    // A millisecond is 10000 ticks: 0.25 ms is 2500 ticks, while 0.00005 ms is half a tick and is
    // refused below.
    const double count = value * static_cast<double>(sim::kTicksPerMillisecond);
    // A decimal fraction is seldom exact in binary, so the product may miss a whole number by a
    // hair. The small tolerance accepts that and still catches a real part of a tick.
    if (std::fabs(count - std::round(count)) > 1e-6) {
      fail(node, name, fmt::format("{} ms is finer than the simulation's 100 ns step", value));
      return false;
    }
    // Rounded, not cut: a product just under 7 must give 7, where a plain cast would give 6.
    out = static_cast<sim::Ticks>(std::llround(count));
    return true;
  }

  // Reads a text, so a bare number in the file is a wrong type even if it is a status's value; the
  // hexadecimal form needs quotes.
  bool status(const toml::node& node, std::string_view name, NTSTATUS& out) {
    const std::string* text = string(node, name);
    if (text == nullptr) return false;
    const std::optional<NTSTATUS> parsed = parse_status(*text);
    if (!parsed) {
      fail(node, name,
           fmt::format("unknown status \"{}\"; give 0x and up to 8 hex digits or one of {}", *text, status_names()));
      return false;
    }
    out = *parsed;
    return true;
  }

  // Sets the board and its file name together, and only once the board has loaded.
  void read_board(const toml::node& node, Scenario& scenario) {
    const std::string* given = string(node, "board");
    if (given == nullptr) return;
    if (given->empty()) {
      fail(node, "board", "must name a board file, not be empty");
      return;
    }
    // Relative to the scenario's folder, not to the one the program runs in: "../boards/a.toml" in
    // a scenario under runs/day is runs/boards/a.toml. An absolute path replaces the folder, as
    // the / of fs::path does.
    const fs::path path = (folder_ / fs::path(*given)).lexically_normal();
    std::error_code error;
    // With an error code instead of an exception: a path that cannot be looked at counts as no
    // such file.
    if (!fs::is_regular_file(path, error)) {
      fail(node, "board", fmt::format("no such file: {}", path.string()));
      return;
    }
    BoardFileResult loaded = load_board_file(path);
    if (!loaded.board) {
      // The board file's own error becomes the reason here, so the text names the scenario's line
      // first and then what is wrong with the board.
      fail(node, "board", loaded.error);
      return;
    }
    scenario.board = std::move(*loaded.board);
    scenario.board_file = path.string();
  }

  // The call a step names, or none after the problem with it was noted.
  std::optional<sim::Call> step_call(const toml::table& table, const std::string& name, const toml::node* call) {
    if (call == nullptr) {
      // With no call to point at, the problem goes to the step's table.
      fail(table, dotted(name, "call"), "missing; every step names a call");
      return std::nullopt;
    }
    const std::string* call_text = string(*call, dotted(name, "call"));
    if (call_text == nullptr) return std::nullopt;
    const std::optional<sim::Call> parsed = sim::call_from_name(*call_text);
    if (!parsed) {
      std::vector<std::string_view> names;
      // Counts from 0 up to `unload`, so it relies on the calls being numbered without gaps and on
      // `unload` being the last; one added after it would be left out of this text.
      for (int i = 0; i <= static_cast<int>(sim::Call::unload); ++i) names.push_back(sim::call_name(sim::Call(i)));
      fail(*call, dotted(name, "call"),
           fmt::format("unknown call \"{}\"; the calls are {}", *call_text, joined(names)));
    }
    return parsed;
  }

  // Reads the call first, since it decides which argument key the step may have and must have.
  void read_step(const toml::table& table, const std::string& name, Scenario& scenario) {
    sim::Step step;
    const toml::node* call = get(table, name, "call");
    // Without a call the step is read all the same, for the problems of its other keys, but not kept.
    const std::optional<sim::Call> parsed = step_call(table, name, call);
    // Empty without a call; the texts below use it only once the call is known.
    const std::string call_text(parsed ? sim::call_name(*parsed) : "");
    if (parsed) step.call = *parsed;
    const toml::node* at = get(table, name, "at_ms");
    const toml::node* after = get(table, name, "after_ms");
    if (at != nullptr && after != nullptr) {
      // Blames the key further down, where the second time was added to the step. If both are on
      // one line, at_ms is named.
      const toml::node& later = at->source().begin.line >= after->source().begin.line ? *at : *after;
      fail(later, dotted(name, &later == at ? "at_ms" : "after_ms"),
           "a step is at an absolute time or after the previous one, not both");
    } else if (at != nullptr) {
      step.timing = sim::Step::Timing::at;
      ticks(*at, dotted(name, "at_ms"), step.time);
    } else if (after != nullptr) {
      // The timing stays as Step sets it by default, as it does for a step with neither key.
      ticks(*after, dotted(name, "after_ms"), step.time);
    }
    // The argument: only the call that takes it, and that call needs it.
    struct Argument {
      sim::Call call;
      std::string_view key;
    };
    constexpr Argument kArguments[] = {{sim::Call::power_enable, "enable"},
                                       {sim::Call::start_acquisition, "interval_us"},
                                       {sim::Call::interrupt_enable, "value"}};
    for (const Argument& argument : kArguments) {
      // Asked for in each step, before the skips below, so that a key of another call gets the
      // message about the call it belongs to.
      const toml::node* node = get(table, name, argument.key);
      const std::string key = dotted(name, argument.key);
      if (!parsed) continue;
      // For a step that calls power_enable, an interval_us is a problem and its absence is as it
      // should be.
      if (argument.call != step.call) {
        if (node != nullptr) {
          fail(*node, key,
               fmt::format("only {} takes {}, not {}", sim::call_name(argument.call), argument.key, call_text));
        }
        continue;
      }
      if (node == nullptr) {
        // `call` cannot be null here: `parsed` has a value only if the key was there. The problem
        // goes to the call's line, as that is what asks for the argument.
        fail(*call, key, fmt::format("missing; {} needs {}", call_text, argument.key));
        continue;
      }
      // The step holds one integer argument for any call, so true and false become 1 and 0; the
      // other two take the full unsigned 32-bit range.
      if (step.call == sim::Call::power_enable) {
        bool enable = false;
        if (boolean(*node, key, enable)) step.argument = enable ? 1 : 0;
      } else {
        integer(*node, key, 0, 0xFFFFFFFF, step.argument);
      }
    }
    if (const toml::node* expect = get(table, name, "expect")) {
      // Read into a local first, so that step.expected is set only by a status that was
      // understood.
      NTSTATUS expected = 0;
      if (status(*expect, dotted(name, "expect"), expected)) step.expected = expected;
    }
    if (parsed) scenario.script.push_back(step);
  }

  // Keys left out leave their part of the rule as FaultRule sets it, apart from the count, which
  // is set here; only the action is required.
  void read_fault(const toml::table& table, const std::string& name, Scenario& scenario) {
    sim::i2c::FaultRule rule;
    if (const toml::node* node = get(table, name, "register")) {
      std::uint8_t value = 0;
      // Read into a local of the register's width, then stored, so that a bad value leaves the
      // rule without a register.
      if (integer(*node, dotted(name, "register"), 0, 255, value)) rule.register_address = value;
    }
    if (const toml::node* node = get(table, name, "kind")) {
      if (const std::string* kind = string(*node, dotted(name, "kind"))) {
        if (*kind == "write") {
          rule.kind = sim::i2c::SequenceKind::write;
        } else if (*kind == "write_then_read") {
          rule.kind = sim::i2c::SequenceKind::write_then_read;
        } else if (*kind == "read") {
          rule.kind = sim::i2c::SequenceKind::read;
        } else {
          fail(*node, dotted(name, "kind"),
               fmt::format("unknown kind \"{}\"; the kinds are write, write_then_read, read", *kind));
        }
      }
    }
    // Shared by from_ms and until_ms: ticks() writes it before each use, and a failed read skips
    // the use.
    sim::Ticks time = 0;
    if (const toml::node* node = get(table, name, "from_ms");
        node != nullptr && ticks(*node, dotted(name, "from_ms"), time)) {
      rule.from = time;
    }
    if (const toml::node* node = get(table, name, "until_ms");
        node != nullptr && ticks(*node, dotted(name, "until_ms"), time)) {
      rule.until = time;
      // Compared only when from_ms was given and read well. An equal time is refused too, as from
      // 5 until 5 would leave no span.
      if (rule.from && *rule.from >= time) fail(*node, dotted(name, "until_ms"), "must be later than from_ms");
    }
    if (const toml::node* node = get(table, name, "after"))
      integer(*node, dotted(name, "after"), 0, kInt64Max, rule.after);
    // Without a count the fault strikes once. Set before the key is read, so that a given count
    // replaces it.
    rule.count = 1;
    if (const toml::node* node = get(table, name, "count"))
      integer(*node, dotted(name, "count"), 0, kInt64Max, rule.count);
    if (const toml::node* node = get(table, name, "action")) {
      if (const std::string* action = string(*node, dotted(name, "action"))) {
        if (*action == "data_nak") {
          rule.action = sim::i2c::FaultAction::data_nak;
        } else if (*action == "address_nak") {
          rule.action = sim::i2c::FaultAction::address_nak;
        } else if (*action == "stall") {
          rule.action = sim::i2c::FaultAction::stall;
        } else if (*action == "stretch") {
          rule.action = sim::i2c::FaultAction::stretch;
        } else {
          fail(*node, dotted(name, "action"),
               fmt::format("unknown action \"{}\"; the actions are data_nak, address_nak, stall, stretch", *action));
        }
      }
    } else {
      fail(table, dotted(name, "action"), "missing; a fault says what the device does");
    }
    if (const toml::node* node = get(table, name, "hold_ms")) ticks(*node, dotted(name, "hold_ms"), rule.hold);
    // Kept even if one of its keys was bad: the problem noted makes the whole scenario fail, so
    // the half-read rule is not run.
    scenario.bus_faults.push_back(rule);
  }

  void read_platform_fault(const toml::table& table, const std::string& name, Scenario& scenario) {
    // pool_allocate only fills the field. The service is required, and without a known one the
    // problem noted keeps this rule from being used. The count and first call start at 1 and the
    // status at 0, for keys left out.
    sim::FaultRule rule{sim::Service::pool_allocate, 1, 1, 0};
    const toml::node* service = get(table, name, "service");
    if (service == nullptr) {
      fail(table, dotted(name, "service"), "missing; a platform fault names a service");
    } else if (const std::string* text = string(*service, dotted(name, "service"))) {
      if (const std::optional<sim::Service> parsed = sim::service_from_name(*text)) {
        rule.service = *parsed;
      } else {
        std::vector<std::string_view> names;
        // The services are taken as numbered from 0 without gaps, up to kServiceCount.
        for (std::size_t i = 0; i < sim::kServiceCount; ++i) names.push_back(sim::service_name(sim::Service(i)));
        fail(*service, dotted(name, "service"),
             fmt::format("unknown service \"{}\"; the services are {}", *text, joined(names)));
      }
    }
    // Calls are counted from 1, so 0 is out of range here, while it is allowed for the count
    // below.
    if (const toml::node* node = get(table, name, "call"))
      integer(*node, dotted(name, "call"), 1, kInt64Max, rule.first_call);
    if (const toml::node* node = get(table, name, "count"))
      integer(*node, dotted(name, "count"), 0, kInt64Max, rule.count);
    if (const toml::node* node = get(table, name, "status")) status(*node, dotted(name, "status"), rule.status);
    scenario.platform_faults.push_back(rule);
  }

  // Goes on after a bad entry, so that a later one is checked too. Each is named by its index from
  // 0, as in "expect.messages[1]".
  void strings(const toml::node& node, std::string_view name, std::vector<std::string>& out) {
    const toml::array* items = node.as_array();
    if (items == nullptr) {
      wrong_type(node, name, "an array of strings");
      return;
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      const std::string* text = string((*items)[i], fmt::format("{}[{}]", name, i));
      if (text == nullptr) continue;
      if (text->empty()) {
        fail((*items)[i], fmt::format("{}[{}]", name, i), "must not be empty");
        continue;
      }
      out.push_back(*text);
    }
  }

  // Each expectation is set only if its key is there and good.
  void read_expect(const toml::table& expect, Scenario& scenario) {
    // Holds each count in turn until it is known to be good, so that a bad one does not set an
    // expectation.
    std::size_t count = 0;
    const toml::node* exact = get(expect, "expect", "samples");
    if (exact != nullptr && integer(*exact, "expect.samples", 0, kInt64Max, count)) scenario.samples = count;
    for (std::string_view key : {std::string_view("samples_min"), std::string_view("samples_max")}) {
      const toml::node* node = get(expect, "expect", key);
      if (node == nullptr) continue;
      // Tests for the key, not for a good value: even with an unreadable expect.samples a range
      // beside it is a problem.
      if (exact != nullptr) {
        fail(*node, dotted("expect", key), "cannot go with expect.samples: give an exact count or a range");
        continue;
      }
      if (integer(*node, dotted("expect", key), 0, kInt64Max, count)) {
        (key == "samples_min" ? scenario.samples_min : scenario.samples_max) = count;
      }
    }
    // Runs only with both limits read. Equal ones are allowed and mean an exact count. A set
    // maximum came from samples_max, so the get() below finds that key.
    if (scenario.samples_min && scenario.samples_max && *scenario.samples_min > *scenario.samples_max) {
      fail(*get(expect, "expect", "samples_max"), "expect.samples_max", "must not be less than expect.samples_min");
    }
    if (const toml::node* node = get(expect, "expect", "messages"))
      strings(*node, "expect.messages", scenario.messages);
    if (const toml::node* node = get(expect, "expect", "no_messages"))
      strings(*node, "expect.no_messages", scenario.no_messages);
    if (const toml::node* node = get(expect, "expect", "field_magnitude_ut")) {
      const toml::table* table = node->as_table();
      if (table == nullptr) {
        wrong_type(*node, "expect.field_magnitude_ut", "a table { value = ..., tolerance = ... }");
      } else {
        MagnitudeExpectation magnitude;
        bool good = true;
        for (std::string_view key : {std::string_view("value"), std::string_view("tolerance")}) {
          const std::string full = dotted("expect.field_magnitude_ut", key);
          const toml::node* part = get(*table, "expect.field_magnitude_ut", key);
          if (part == nullptr) {
            // The missing part has no line, so the problem goes to the table that should hold it.
            fail(*node, full, "missing; give both value and tolerance");
            good = false;
          } else {
            // number() stands before `good` on purpose: the other way round, a bad value would end
            // the expression early and the tolerance would go unchecked.
            good = number(*part, full, 0.0, 1.0e6, key == "value" ? magnitude.value : magnitude.tolerance) && good;
          }
        }
        // Both parts or nothing, so that a value is not compared with a tolerance nobody gave.
        if (good) scenario.field_magnitude_ut = magnitude;
      }
    }
    if (const toml::node* node = get(expect, "expect", "verifier_clean")) {
      boolean(*node, "expect.verifier_clean", scenario.verifier_clean);
    }
  }
};

}  // namespace

// The lambda fills the local scenario by reference while the parsed table exists; the reader is
// made for that one call.
ScenarioLoad load_scenario(const std::filesystem::path& path) {
  Scenario scenario;
  const std::optional<std::string> error = load_toml_file(path, [&](const toml::table& root) {
    // The scenario's own folder, from which read_board() resolves the board's path.
    return ScenarioReader(path.string(), path.parent_path()).read(root, scenario);
  });
  // The partly filled scenario is dropped, so a caller gets either a whole one or an error text.
  if (error) return {std::nullopt, *error};
  return {std::move(scenario), {}};
}

}  // namespace tools
