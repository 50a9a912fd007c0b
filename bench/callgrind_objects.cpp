// callgrind_objects FILE [OBJECT]: what a callgrind profile says of each object file (the program, each shared
// library, the driver image): the instructions executed in its own code (self cost, first event), and — for the
// object files whose path contains OBJECT — every call they make into another object, by callee, with its count.
//
// Output, tab-separated, one record a line:
//   object  <self cost>  <path>
//   call    <calls>  <inclusive cost>  <callee object>  <callee function>
//
// It reads the callgrind format as valgrind writes it (compressed names "(id) name" and "(id)", relative
// positions, several positions a line); a cost line right after "calls=" is the inclusive cost of that call, not
// the caller's own.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

// "(12) name" defines id 12 as name; "(12)" refers to it; a plain name has no id.
std::string resolve(const std::string& value, std::map<std::string, std::string>& names) {
  if (value.empty() || value[0] != '(') return value;
  const std::size_t close = value.find(')');
  if (close == std::string::npos) return value;
  const std::string id = value.substr(0, close + 1);
  std::string rest = value.substr(close + 1);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (!rest.empty()) names[id] = rest;
  return names[id];
}

bool is_cost_line(const std::string& line) {
  const char c = line[0];
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*';
}

// The first event's cost on a cost line with `positions` position columns.
std::uint64_t first_cost(const std::string& line, int positions) {
  std::istringstream fields(line);
  std::string field;
  for (int index = 0; index < positions; ++index) fields >> field;
  std::uint64_t cost = 0;
  fields >> cost;
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: callgrind_objects FILE [OBJECT]\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "callgrind_objects: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string watched = argc == 3 ? argv[2] : "";

  std::map<std::string, std::string> objects, functions;
  std::map<std::string, std::uint64_t> self;
  struct Call {
    std::uint64_t count = 0;
    std::uint64_t inclusive = 0;
  };
  std::map<std::pair<std::string, std::string>, Call> calls;

  int positions = 1;
  std::string object, callee_object, callee_function;
  bool callee_object_given = false;
  bool call_cost_next = false;
  std::uint64_t call_count = 0;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    if (is_cost_line(line)) {
      const std::uint64_t cost = first_cost(line, positions);
      if (call_cost_next) {
        const std::string target = callee_object_given ? callee_object : object;
        if (!watched.empty() && object.find(watched) != std::string::npos && target != object) {
          Call& call = calls[{target, callee_function}];
          call.count += call_count;
          call.inclusive += cost;
        }
        call_cost_next = false;
        callee_object_given = false;
      } else {
        self[object] += cost;
      }
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) {
      if (line.rfind("positions:", 0) == 0) {
        std::istringstream fields(line.substr(10));
        std::string field;
        positions = 0;
        while (fields >> field) ++positions;
      }
      continue;
    }
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "ob") {
      object = resolve(value, objects);
    } else if (key == "cob") {
      callee_object = resolve(value, objects);
      callee_object_given = true;
    } else if (key == "fn") {
      resolve(value, functions);
      callee_object_given = false;
    } else if (key == "cfn") {
      callee_function = resolve(value, functions);
    } else if (key == "calls") {
      std::istringstream fields(value);
      fields >> call_count;
      call_cost_next = true;
    }
  }

  for (const auto& [name, cost] : self) std::cout << "object\t" << cost << '\t' << name << '\n';
  for (const auto& [target, call] : calls) {
    std::cout << "call\t" << call.count << '\t' << call.inclusive << '\t' << target.first << '\t' << target.second
              << '\n';
  }
  return 0;
}
