// Every trace the driver makes while a recording lives, with its level, flags and formatted text, whatever the
// masks let through to the debug print: how tests see the entry, exit, conversion and informational traces.
// One recording at a time; the driver must be linked into the test (the image's traces cannot be seen).
//
// TraceConformance, alongside, holds every trace against the driver's catalogue (trace_catalogue.h) while it lives;
// the platform fixtures keep one for every test.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/trace.h"
#include "tests/support/trace_catalogue.h"

namespace testsupport {

struct TraceCall {
  LONG level = 0;
  ULONG flags = 0;
  std::string text;
  bool operator==(const TraceCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TraceCall& call) {
  return out << "(" << call.level << ", 0x" << std::hex << call.flags << std::dec << ", \"" << call.text << "\")";
}

inline std::mutex& trace_mutex() {
  static std::mutex instance;
  return instance;
}
// Whether a TraceConformance lives (the observer then stays installed after a recording ends).
inline bool& trace_checked() {
  static bool checked = false;
  return checked;
}
inline VOID observe_trace(LONG level, ULONG flags, PCSTR format, va_list arguments);

class TraceRecording {
 public:
  TraceRecording() {
    std::lock_guard guard(trace_mutex());
    active() = this;
    TraceObserver = &observe_trace;
  }
  ~TraceRecording() {
    std::lock_guard guard(trace_mutex());
    active() = nullptr;
    if (!trace_checked()) TraceObserver = nullptr;
  }
  TraceRecording(const TraceRecording&) = delete;
  TraceRecording& operator=(const TraceRecording&) = delete;

  std::vector<TraceCall> calls() const {
    std::lock_guard guard(trace_mutex());
    return calls_;
  }
  // The texts of the calls made with this level and these flags, in order.
  std::vector<std::string> texts(LONG level, ULONG flags) const {
    std::vector<std::string> found;
    for (const TraceCall& call : calls()) {
      if (call.level == level && call.flags == flags) found.push_back(call.text);
    }
    return found;
  }
  // The calls whose text begins with the prefix, in order.
  std::vector<TraceCall> starting_with(const std::string& prefix) const {
    std::vector<TraceCall> found;
    for (const TraceCall& call : calls()) {
      if (call.text.starts_with(prefix)) found.push_back(call);
    }
    return found;
  }
  // The entry and exit traces (level 5, flags 4) as a tree: "Outer(Inner Other(Leaf))"; an exit without its
  // entry shows as "-Name". A malformed exit, a result word that does not match its status, or an exit that
  // does not close the innermost entry, makes the tree an error text starting with "error:".
  std::string bracket_tree() const {
    std::string tree;
    std::vector<std::string> open;
    std::vector<bool> has_children;
    auto separate = [&] {
      if (!has_children.empty()) {
        tree += has_children.back() ? " " : "(";
        has_children.back() = true;
      } else if (!tree.empty()) {
        tree += ' ';
      }
    };
    for (const TraceCall& call : calls()) {
      if (call.level != 5 || call.flags != 4) continue;
      const std::string& text = call.text;
      if (text.size() > 2 && text.front() == '+' && text.back() == '\n') {
        separate();
        open.push_back(text.substr(1, text.size() - 2));
        has_children.push_back(false);
        tree += open.back();
        continue;
      }
      const std::size_t colon = text.find(':');
      const std::size_t second = colon == std::string::npos ? colon : text.find(':', colon + 1);
      if (text.front() != '-' || second == std::string::npos || text.size() != second + 10 || text.back() != '\n') {
        return "error: not an entry or exit trace: " + text;
      }
      const std::string name = text.substr(1, colon - 1);
      const std::string result = text.substr(colon + 1, second - colon - 1);
      const unsigned long status = std::stoul(text.substr(second + 1, 8), nullptr, 16);
      if (result != ((status & 0x80000000u) != 0 ? "Fail" : "Success")) return "error: wrong result word: " + text;
      if (!open.empty() && open.back() == name) {
        if (has_children.back()) tree += ')';
        open.pop_back();
        has_children.pop_back();
        continue;
      }
      if (std::find(open.begin(), open.end(), name) != open.end()) return "error: exit out of order: " + text;
      separate();
      tree += "-" + name;
    }
    if (!open.empty()) return "error: no exit for " + open.back();
    return tree;
  }
  void clear() {
    std::lock_guard guard(trace_mutex());
    calls_.clear();
  }

 private:
  friend VOID observe_trace(LONG, ULONG, PCSTR, va_list);
  friend class TraceConformance;
  static TraceRecording*& active() {
    static TraceRecording* instance = nullptr;
    return instance;
  }
  void record(LONG level, ULONG flags, PCSTR format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    calls_.push_back({level, flags, std::move(text)});
  }

  std::vector<TraceCall> calls_;
};

// Holds every trace against the catalogue while it lives: a format the catalogue does not list, one it lists with
// another level or flags, or an exit trace whose result word does not match its status, is a violation.
class TraceConformance {
 public:
  TraceConformance() {
    std::lock_guard guard(trace_mutex());
    active() = this;
    trace_checked() = true;
    TraceObserver = &observe_trace;
  }
  ~TraceConformance() {
    std::lock_guard guard(trace_mutex());
    // VY_TRACE_SEEN=FILE appends the catalogue's formats this test traced, one a line ("\n" written as \n), so a
    // run of the suite shows which catalogue entries no test reaches.
    if (const char* seen_file = std::getenv("VY_TRACE_SEEN"); seen_file != nullptr && !seen_.empty()) {
      if (std::FILE* out = std::fopen(seen_file, "a")) {
        for (std::string_view format : seen_) {
          for (char c : format) c == '\n' ? std::fputs("\\n", out) : std::fputc(c, out);
          std::fputc('\n', out);
        }
        std::fclose(out);
      }
    }
    active() = nullptr;
    trace_checked() = false;
    if (TraceRecording::active() == nullptr) TraceObserver = nullptr;
  }
  TraceConformance(const TraceConformance&) = delete;
  TraceConformance& operator=(const TraceConformance&) = delete;

  std::vector<std::string> violations() const {
    std::lock_guard guard(trace_mutex());
    return violations_;
  }

 private:
  friend VOID observe_trace(LONG, ULONG, PCSTR, va_list);
  static TraceConformance*& active() {
    static TraceConformance* instance = nullptr;
    return instance;
  }
  static const std::unordered_map<std::string_view, CataloguedTrace>& by_format() {
    static const std::unordered_map<std::string_view, CataloguedTrace> index = [] {
      std::unordered_map<std::string_view, CataloguedTrace> made;
      for (const CataloguedTrace& trace : trace_catalogue()) made.emplace(trace.format, trace);
      return made;
    }();
    return index;
  }
  void check(LONG level, ULONG flags, PCSTR format, va_list arguments) {
    const std::string_view text = format != nullptr ? format : "";
    auto found = by_format().find(text);
    if (found != by_format().end()) seen_.insert(found->second.format);
    if (found == by_format().end()) {
      violations_.push_back("a trace the driver's catalogue does not list: \"" + std::string(text) + "\"");
      return;
    }
    if (found->second.level != level || found->second.flags != flags) {
      char expected[64];
      std::snprintf(expected, sizeof(expected), "level %d, flags %#x; traced at level %d, flags %#x",
                    static_cast<int>(found->second.level), static_cast<unsigned>(found->second.flags),
                    static_cast<int>(level), static_cast<unsigned>(flags));
      violations_.push_back("\"" + std::string(text) + "\" is " + expected);
    }
    constexpr std::string_view kExit = ":%s:%08X\n";
    if (text.starts_with('-') && text.ends_with(kExit)) {
      va_list copy;
      va_copy(copy, arguments);
      const char* word = va_arg(copy, const char*);
      const auto status = static_cast<NTSTATUS>(va_arg(copy, unsigned));
      va_end(copy);
      const std::string_view expected_word = NT_SUCCESS(status) ? "Success" : "Fail";
      if (word == nullptr || expected_word != word) {
        violations_.push_back("\"" + std::string(text) + "\" with the result word \"" +
                              std::string(word != nullptr ? word : "(none)") + "\" for its status");
      }
    }
  }

  std::vector<std::string> violations_;
  std::set<std::string_view> seen_;
};

inline VOID observe_trace(LONG level, ULONG flags, PCSTR format, va_list arguments) {
  std::lock_guard guard(trace_mutex());
  if (TraceConformance::active() != nullptr) {
    va_list copy;
    va_copy(copy, arguments);
    TraceConformance::active()->check(level, flags, format, copy);
    va_end(copy);
  }
  if (TraceRecording::active() != nullptr) TraceRecording::active()->record(level, flags, format, arguments);
}

}  // namespace testsupport
