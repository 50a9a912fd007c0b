// The shipping image's own DWARF, read from its PE file: each function of the driver is named, at its first
// instruction, by the function and file:line that binutils' reader for the image's target (addr2line) gives; an
// image without DWARF, or whose debug sections run past the file, has none to read. Only where the build linked the
// image (the 32-bit build).
#include <gtest/gtest.h>

#ifdef VY3310_NATIVE_IMAGE_PATH

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/host/process.h"
#include "sim/loader/pe_debug_info.h"
#include "sim/loader/pe_image.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

sim::PeLayout layout_of(const Bytes& bytes) {
  sim::PeLayout layout;
  std::string error;
  EXPECT_TRUE(sim::parse_pe(bytes, "vy3310.sys", layout, error)) << error;
  return layout;
}

// The function's own name as DWARF spells it: "_Z13VYLThreadProcPv@4" is VYLThreadProc.
std::string plain_name(std::string symbol) {
  if (symbol.starts_with('_')) symbol.erase(0, 1);
  if (auto at = symbol.rfind('@'); at != std::string::npos && at > 0) symbol.resize(at);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled != nullptr) symbol = demangled.get();
  const std::string anonymous = "(anonymous namespace)::";
  for (auto at = symbol.find(anonymous); at != std::string::npos; at = symbol.find(anonymous))
    symbol.erase(at, anonymous.size());
  symbol = symbol.substr(0, symbol.find('('));
  if (auto colons = symbol.rfind("::"); colons != std::string::npos) symbol = symbol.substr(colons + 2);
  return symbol;
}

std::string base_name(const std::string& path) {
  return fs::path(path).filename().string();
}

TEST(PeDebugInfo, NamesEachFunctionOfTheDriverAsAddr2lineDoes) {
  const Bytes bytes = read(VY3310_NATIVE_IMAGE_PATH);
  const sim::PeLayout layout = layout_of(bytes);
  const std::unique_ptr<sim::PeDebugInfo> debug = sim::PeDebugInfo::open(bytes, layout);
  ASSERT_NE(debug, nullptr) << "the image carries DWARF";

  // The driver's own functions: those the image's DWARF knows (the import thunks and the compiler's helpers have
  // none), each asked of addr2line at the preferred base.
  std::vector<const sim::PeSymbol*> functions;
  std::vector<std::string> arguments = {"i686-w64-mingw32-addr2line", "-e", VY3310_NATIVE_IMAGE_PATH};
  for (const sim::PeSymbol& symbol : layout.functions) {
    std::string function, file;
    int line = 0;
    if (!debug->describe(symbol.rva, function, file, line)) continue;
    functions.push_back(&symbol);
    std::ostringstream address;
    address << std::hex << "0x" << (layout.preferred_base + symbol.rva);
    arguments.push_back(address.str());
  }
  ASSERT_GE(functions.size(), 20u) << "the driver's functions are named";
  sim::host::ProcessOptions options;
  options.work_dir = fs::temp_directory_path();
  const sim::host::ProcessOutput answer = sim::host::run_process(arguments, options);
  ASSERT_TRUE(answer.ran() && answer.exit_code == 0) << answer.failure << answer.err;
  std::istringstream lines(answer.out);
  std::size_t named = 0;
  for (const sim::PeSymbol* symbol : functions) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << "addr2line answers every address";
    std::string function, file;
    int line = 0;
    ASSERT_TRUE(debug->describe(symbol->rva, function, file, line));
    EXPECT_EQ(function, plain_name(symbol->name)) << symbol->name;
    EXPECT_EQ(base_name(file) + ":" + std::to_string(line), base_name(expected)) << symbol->name;
    if (function == "DriverEntry" || function == "VYLThreadProc") ++named;
  }
  EXPECT_EQ(named, 2u) << "the image's entry and its worker thread are among them";
  std::string function, file;
  int line = 0;
  EXPECT_FALSE(debug->describe(layout.image_size + 0x1000, function, file, line)) << "past the image: nothing";
}

TEST(PeDebugInfo, AnImageWithoutReadableDwarfHasNone) {
  const Bytes bytes = read(VY3310_NATIVE_IMAGE_PATH);
  const sim::PeLayout layout = layout_of(bytes);
  struct Case {
    const char* what;
    std::function<void(sim::PeLayout&)> damage;
  };
  const std::vector<Case> cases = {
      {"no .debug_ sections (a stripped image)",
       [](sim::PeLayout& l) {
         for (sim::PeSection& s : l.sections)
           if (s.name.starts_with(".debug_")) s.name = ".stripped";
       }},
      {"no .debug_info",
       [](sim::PeLayout& l) {
         for (sim::PeSection& s : l.sections)
           if (s.name == ".debug_info") s.name = ".stripped";
       }},
      {"a debug section past the end of the file",
       [&](sim::PeLayout& l) {
         for (sim::PeSection& s : l.sections)
           if (s.name == ".debug_line") s.file_offset = static_cast<std::uint32_t>(bytes.size()) - 16;
       }},
  };
  for (const Case& c : cases) {
    sim::PeLayout damaged = layout;
    c.damage(damaged);
    EXPECT_EQ(sim::PeDebugInfo::open(bytes, damaged), nullptr) << c.what;
  }
}

}  // namespace

#endif  // VY3310_NATIVE_IMAGE_PATH
