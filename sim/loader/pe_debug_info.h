// The shipping PE image's own debug information: the Windows compiler of this kit (mingw-w64's gcc) writes DWARF
// into the image as sections named .debug_*, which the DWARF reader here (elfutils' libdw) cannot open in a PE file.
// The sections are copied, as they are, into an ELF container made in memory, which libdw reads as it reads any
// image: a call in the image is then named by function and file:line exactly as a call in the shared object is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/loader/pe_image.h"

namespace sim {

class PeDebugInfo {
 public:
  // The DWARF of `file` (whose headers `layout` holds); null when the image carries none (a stripped image) or
  // libdw refuses it.
  static std::unique_ptr<PeDebugInfo> open(std::span<const std::uint8_t> file, const PeLayout& layout);
  ~PeDebugInfo();
  PeDebugInfo(const PeDebugInfo&) = delete;
  PeDebugInfo& operator=(const PeDebugInfo&) = delete;

  // The call at `rva` of the image: its function and file:line. False when the DWARF knows no function there.
  bool describe(std::uint32_t rva, std::string& function, std::string& file, int& line) const;

 private:
  PeDebugInfo() = default;
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace sim
