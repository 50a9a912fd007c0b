/*
 * Turns the bytes of a 32-bit PE file into a private mapping laid out by rva. parse_pe fills a
 * PeLayout from the headers, and the later steps copy and index by the ranges it has checked.
 * PeImage::load then runs map, relocate, bind and protect in that order, sharing base_ and
 * layout_: the first three write to the pages, and the last takes write access away from sections
 * that do not ask for it. A step that fails leaves its message in error, and load drops the partly
 * built image. function_at later searches the symbols parse_pe sorted.
 */
#include "sim/loader/pe_image.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

namespace sim {

namespace {

constexpr std::uint16_t kOptionalMagicPe32 = 0x10b;
constexpr std::uint16_t kFileExecutable = 0x0002;
constexpr std::uint16_t kFileRelocationsStripped = 0x0001;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;
constexpr std::uint32_t kSectionUninitialized = 0x00000080;
constexpr std::uint32_t kMaxImageSize = 64u << 20;
// Positions in the optional header's directory table, where an entry is a four-byte rva followed
// by a four-byte size.
constexpr std::size_t kDirectoryImport = 1;
constexpr std::size_t kDirectoryRelocation = 5;
constexpr unsigned kRelocationPadding = 0;
constexpr unsigned kRelocationHighLow = 3;

// Little-endian reads from a span, each checked against its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Subtracts instead of adding offset and size, so a huge offset or size cannot wrap around and
  // pass. An offset equal to the end is accepted for a size of zero.
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && bytes_.size() - offset >= size;
  }
  template <typename T>
  std::optional<T> get(std::uint64_t offset) const {
    if (!has(offset, sizeof(T))) return std::nullopt;
    T value;
    // Copied rather than read through a cast pointer, because offsets in the file need not be
    // aligned for T.
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  // A NUL-terminated string starting at `offset` and ending before `limit` bytes; nullopt when it runs out.
  std::optional<std::string> string(std::uint64_t offset, std::size_t limit = 512) const {
    if (offset >= bytes_.size()) return std::nullopt;
    const std::size_t room = std::min<std::size_t>(bytes_.size() - offset, limit);
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + offset);
    const std::size_t length = strnlen(start, room);
    // No NUL was found within the room left, so the text is either cut off by the end of the bytes
    // or too long. With the default limit the longest string accepted has 511 characters.
    if (length == room) return std::nullopt;
    return std::string(start, length);
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  // A view, not a copy: the bytes must outlive the Reader.
  std::span<const std::uint8_t> bytes_;
};

std::string describe_machine(std::uint16_t machine) {
  switch (machine) {
    case 0x8664:
      return "0x8664 (x86-64)";
    case 0xaa64:
      return "0xaa64 (ARM64)";
    case 0x1c4:
      return "0x1c4 (ARM Thumb-2)";
    default:
      return fmt::format("{:#x}", machine);
  }
}

std::size_t page_size() {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The raw field has no terminator when the name fills all eight bytes, hence the bounded length.
// With strings at 0x5000, "/4" is looked up at 0x5004. A name with a non-digit after the slash, or
// an offset that yields no string, is kept as it stands.
std::string section_name(const std::uint8_t (&raw)[8], const Reader& file, std::uint64_t strings) {
  std::string name(reinterpret_cast<const char*>(raw), strnlen(reinterpret_cast<const char*>(raw), 8));
  // A long name ("/4") is an offset into the string table that follows the symbols.
  if (name.size() > 1 && name[0] == '/' && strings != 0) {
    std::uint64_t offset = 0;
    for (char digit : name.substr(1)) {
      if (digit < '0' || digit > '9') return name;
      offset = offset * 10 + static_cast<unsigned>(digit - '0');
    }
    if (auto longer = file.string(strings + offset)) return *longer;
  }
  return name;
}

}  // namespace

// A missing file or one shorter than two bytes makes the read fail, which gives false rather than
// an error.
bool is_pe_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[2] = {};
  return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// Works from the outside in: a range is confirmed with has() before the optionals read from it are
// dereferenced without a test, so a new field must lie inside a range already confirmed. The
// layout is reset first and filled along the way, so after a failure it may be partly filled.
bool parse_pe(std::span<const std::uint8_t> bytes, std::string_view name, PeLayout& layout, std::string& error) {
  const Reader file(bytes);
  layout = PeLayout{};
  auto fail = [&](std::string text) {
    error = fmt::format("{}: {}", name, text);
    return false;
  };
  // An empty optional compares unequal to the value, so a file too short to hold the magic also
  // lands here and the message tells the two cases apart.
  if (file.get<std::uint16_t>(0) != std::uint16_t{0x5a4d}) {
    return fail(file.size() < 2 ? "truncated: too short for a DOS header" : "not a PE image (no MZ header)");
  }
  const auto pe_offset = file.get<std::uint32_t>(0x3c);
  if (!pe_offset) return fail(fmt::format("truncated: {} bytes end inside the DOS header", file.size()));
  if (file.get<std::uint32_t>(*pe_offset) != std::uint32_t{0x00004550}) {
    return fail(file.has(*pe_offset, 4) ? fmt::format("no PE signature at offset {:#x}", *pe_offset)
                                        : fmt::format("truncated: the PE header at {:#x} is past the end ({} bytes)",
                                                      *pe_offset, file.size()));
  }
  // Widened to 64 bits so that a PE offset near 4 GiB cannot wrap back into the file.
  const std::uint64_t header = std::uint64_t{*pe_offset} + 4;
  if (!file.has(header, 20)) return fail("truncated: the file header is cut short");
  const std::uint16_t machine = *file.get<std::uint16_t>(header);
  if (machine != kPeMachineI386) {
    return fail(fmt::format("built for machine {}, not i386 (0x14c)", describe_machine(machine)));
  }
  const std::uint16_t section_count = *file.get<std::uint16_t>(header + 2);
  const std::uint32_t symbols_at = *file.get<std::uint32_t>(header + 8);
  const std::uint32_t symbol_count = *file.get<std::uint32_t>(header + 12);
  const std::uint16_t optional_size = *file.get<std::uint16_t>(header + 16);
  const std::uint16_t characteristics = *file.get<std::uint16_t>(header + 18);
  if ((characteristics & kFileExecutable) == 0) return fail("not an executable image (an object file?)");
  layout.relocations_stripped = (characteristics & kFileRelocationsStripped) != 0;

  const std::uint64_t optional = header + 20;
  // The 96 bytes are the fixed part of a PE32 optional header. The reads below, up to the
  // directory count at offset 92, depend on this check.
  if (optional_size < 96 || !file.has(optional, optional_size)) {
    return fail(fmt::format("truncated: the optional header ({} bytes) is cut short or too small", optional_size));
  }
  if (file.get<std::uint16_t>(optional) != kOptionalMagicPe32) {
    return fail(fmt::format("optional header magic {:#x}, not PE32 (0x10b)", *file.get<std::uint16_t>(optional)));
  }
  layout.entry_rva = *file.get<std::uint32_t>(optional + 16);
  layout.preferred_base = *file.get<std::uint32_t>(optional + 28);
  const std::uint32_t section_alignment = *file.get<std::uint32_t>(optional + 32);
  layout.image_size = *file.get<std::uint32_t>(optional + 56);
  layout.headers_size = *file.get<std::uint32_t>(optional + 60);
  layout.subsystem = *file.get<std::uint16_t>(optional + 68);
  const std::uint32_t directory_count = *file.get<std::uint32_t>(optional + 92);
  // Sixteen directories need 96 + 16 * 8 = 224 bytes, so a smaller optional header must state a
  // smaller count.
  if (directory_count > 16 || 96 + std::uint64_t{directory_count} * 8 > optional_size) {
    return fail(fmt::format("{} data directories do not fit the optional header", directory_count));
  }
  // A directory beyond the stated count leaves rva and size at zero, which relocate and bind read
  // as absent.
  auto directory = [&](std::size_t index, std::uint32_t& rva, std::uint32_t& size) {
    if (index >= directory_count) return;
    rva = *file.get<std::uint32_t>(optional + 96 + index * 8);
    size = *file.get<std::uint32_t>(optional + 100 + index * 8);
  };
  directory(kDirectoryImport, layout.import_rva, layout.import_size);
  directory(kDirectoryRelocation, layout.relocation_rva, layout.relocation_size);

  // mprotect works on whole pages, so two sections sharing one could not differ in access. An
  // alignment of 0x1000 passes with 4 KiB pages and is refused on a system with 64 KiB pages.
  if (section_alignment == 0 || section_alignment % page_size() != 0) {
    return fail(
        fmt::format("section alignment {:#x} is not a multiple of the page size {:#x}, so sections cannot "
                    "be given their own protections",
                    section_alignment, page_size()));
  }
  if (layout.image_size == 0 || layout.image_size > kMaxImageSize) {
    return fail(fmt::format("image size {:#x} is outside 1 byte .. {:#x}", layout.image_size, kMaxImageSize));
  }
  // Both limits matter because map copies this many bytes out of the file and into the image.
  if (layout.headers_size > layout.image_size || layout.headers_size > file.size()) {
    return fail(fmt::format("headers size {:#x} exceeds the image ({:#x}) or the file ({:#x})", layout.headers_size,
                            layout.image_size, file.size()));
  }
  const std::uint64_t sections_at = optional + optional_size;
  if (!file.has(sections_at, std::uint64_t{section_count} * 40)) {
    return fail(fmt::format("truncated: the table of {} sections is cut short", section_count));
  }
  // The string table starts right after the 18-byte symbol records: 10 symbols at 0x8000 put it at
  // 0x80b4. Zero stands for no table, and it also turns off the long section names and the symbol
  // pass below.
  const std::uint64_t strings =
      symbols_at != 0 && symbol_count <= (1u << 24) ? symbols_at + std::uint64_t{symbol_count} * 18 : 0;
  std::uint64_t previous_end = 0;
  for (std::uint16_t index = 0; index < section_count; ++index) {
    const std::uint64_t at = sections_at + index * 40ull;
    std::uint8_t raw_name[8];
    std::memcpy(raw_name, bytes.data() + at, 8);
    PeSection section;
    section.name = section_name(raw_name, file, strings);
    section.virtual_size = *file.get<std::uint32_t>(at + 8);
    section.rva = *file.get<std::uint32_t>(at + 12);
    section.file_size = *file.get<std::uint32_t>(at + 16);
    section.file_offset = *file.get<std::uint32_t>(at + 20);
    section.characteristics = *file.get<std::uint32_t>(at + 36);
    // The larger size is used for the bounds and overlap checks, so they cover what map copies as
    // well as what the section occupies in memory.
    const std::uint64_t span = std::max(section.virtual_size, section.file_size);
    if (section.rva % section_alignment != 0) {
      return fail(
          fmt::format("section {} at {:#x} is not aligned to {:#x}", section.name, section.rva, section_alignment));
    }
    // Sections must come in ascending order. As starts are also aligned, a section at 0x1000
    // spanning 0x1234 pushes the next to 0x3000 or later under 0x1000 alignment, so the page
    // rounding in protect cannot reach into a neighbour.
    if (section.rva < previous_end || section.rva < layout.headers_size) {
      return fail(
          fmt::format("section {} at {:#x} overlaps the headers or the section before it", section.name, section.rva));
    }
    if (section.rva + span > layout.image_size) {
      return fail(fmt::format("section {} ({:#x} + {:#x}) lies outside the image of {:#x} bytes", section.name,
                              section.rva, span, layout.image_size));
    }
    // Uninitialized sections are exempt because map copies nothing for them, whatever offset and
    // size they state.
    if ((section.characteristics & kSectionUninitialized) == 0 && section.file_size != 0 &&
        !file.has(section.file_offset, section.file_size)) {
      return fail(fmt::format("section {}'s data ({:#x} bytes at offset {:#x}) lies outside the file of {:#x} bytes",
                              section.name, section.file_size, section.file_offset, file.size()));
    }
    // Refused here so that protect does not have to create pages that are writable and executable
    // at once.
    if ((section.characteristics & kSectionWrite) != 0 && (section.characteristics & kSectionExecute) != 0) {
      return fail(fmt::format("section {} is both writable and executable", section.name));
    }
    previous_end = section.rva + span;
    layout.sections.push_back(std::move(section));
  }
  const auto entry_section = std::find_if(layout.sections.begin(), layout.sections.end(), [&](const PeSection& s) {
    return layout.entry_rva >= s.rva && layout.entry_rva < s.rva + std::max(s.virtual_size, s.file_size);
  });
  // An image without sections is refused here too, since the search then finds nothing.
  if (entry_section == layout.sections.end() || (entry_section->characteristics & kSectionExecute) == 0) {
    return fail(fmt::format("the entry point {:#x} is not in an executable section", layout.entry_rva));
  }
  // The sum is made in 64 bits, so a large rva plus size cannot wrap below image_size. An absent
  // directory, 0 + 0, passes.
  auto within_image = [&](std::uint32_t rva, std::uint32_t size) {
    return std::uint64_t{rva} + size <= layout.image_size;
  };
  if (!within_image(layout.import_rva, layout.import_size)) {
    return fail(fmt::format("the import directory ({:#x} + {:#x}) lies outside the image", layout.import_rva,
                            layout.import_size));
  }
  if (!within_image(layout.relocation_rva, layout.relocation_size)) {
    return fail(fmt::format("the relocation directory ({:#x} + {:#x}) lies outside the image", layout.relocation_rva,
                            layout.relocation_size));
  }

  // The functions of the COFF symbol table, when the image kept one (a damaged table is ignored: only names
  // depend on it).
  if (strings != 0 && file.has(symbols_at, std::uint64_t{symbol_count} * 18)) {
    for (std::uint32_t index = 0; index < symbol_count; ++index) {
      const std::uint64_t at = symbols_at + std::uint64_t{index} * 18;
      const auto value = *file.get<std::uint32_t>(at + 8);
      const auto section = *file.get<std::int16_t>(at + 12);
      const auto type = *file.get<std::uint16_t>(at + 14);
      const auto storage = *file.get<std::uint8_t>(at + 16);
      const auto aux = *file.get<std::uint8_t>(at + 17);
      // Auxiliary records take up table slots of their own. A symbol at index 4 with one of them
      // moves index to 5, and the loop's increment lands on the next real symbol at 6.
      index += aux;
      // Keeps symbols whose derived type is function. Section numbers count from 1, while zero and
      // negative values mark symbols that belong to no section, which is why the field is read as
      // signed.
      if ((type & 0x30) != 0x20 || section <= 0 || section > static_cast<int>(layout.sections.size())) continue;
      // Storage classes 2 and 3 are external and static, so file-local functions are named as
      // well.
      if (storage != 2 && storage != 3) continue;
      std::string symbol;
      // Four zero bytes mean the name is in the string table at the offset held in the next four.
      // Otherwise the name is stored inline and may fill all eight bytes without a NUL.
      if (*file.get<std::uint32_t>(at) == 0) {
        symbol = file.string(strings + *file.get<std::uint32_t>(at + 4)).value_or("");
      } else {
        symbol.assign(reinterpret_cast<const char*>(bytes.data() + at),
                      strnlen(reinterpret_cast<const char*>(bytes.data() + at), 8));
      }
      if (symbol.empty()) continue;
      // The value is relative to its section: 0x40 in a section at 0x1000 gives rva 0x1040.
      const std::uint64_t rva = std::uint64_t{layout.sections[section - 1].rva} + value;
      if (rva < layout.image_size) layout.functions.push_back({static_cast<std::uint32_t>(rva), std::move(symbol)});
    }
    // function_at does a binary search on this order.
    std::sort(layout.functions.begin(), layout.functions.end(),
              [](const PeSymbol& a, const PeSymbol& b) { return a.rva < b.rva; });
  }
  return true;
}

std::unique_ptr<PeImage> PeImage::load(std::span<const std::uint8_t> file, std::string_view name,
                                       const PeResolver& resolve, std::string& error) {
  std::unique_ptr<PeImage> image(new PeImage());
  if (!parse_pe(file, name, image->layout_, error)) return nullptr;
  // The order matters: relocate and bind need the pages map filled and write to them, so protect
  // must come last. On failure the unique_ptr destroys the image, which unmaps whatever map had
  // obtained.
  if (!image->map(file, name, error) || !image->relocate(name, error) || !image->bind(name, resolve, error) ||
      !image->protect(name, error)) {
    return nullptr;
  }
  return image;
}

PeImage::~PeImage() {
  if (base_ != nullptr) munmap(base_, mapped_);
}

bool PeImage::contains(const void* address) const {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto start = reinterpret_cast<std::uintptr_t>(base_);
  // Testing the lower bound first keeps the subtraction from wrapping. The upper bound is the
  // stated image size, not the page-rounded mapping.
  return at >= start && at - start < layout_.image_size;
}

const PeSymbol* PeImage::function_at(const void* address, std::uint32_t& offset) const {
  if (!contains(address)) return nullptr;
  const auto rva =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(base_));
  // Finds the first function beyond rva and steps back to the nearest one at or before it. With
  // functions at 0x1000 and 0x1040, rva 0x1050 gives the second and offset 0x10. An address before
  // the first function gives null and leaves offset untouched.
  auto after = std::upper_bound(layout_.functions.begin(), layout_.functions.end(), rva,
                                [](std::uint32_t value, const PeSymbol& symbol) { return value < symbol.rva; });
  if (after == layout_.functions.begin()) return nullptr;
  --after;
  offset = rva - after->rva;
  return &*after;
}

bool PeImage::map(std::span<const std::uint8_t> file, std::string_view name, std::string& error) {
  const std::size_t page = page_size();
  // Rounded up to whole pages: with 4 KiB pages an image of 0x5200 bytes maps 0x6000.
  mapped_ = (layout_.image_size + page - 1) / page * page;
  void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base != MAP_FAILED && reinterpret_cast<std::uintptr_t>(base) == layout_.preferred_base) {
    // Loaded away from the preferred base, always, so that the relocations are proven on every load.
    void* other = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Unmapped after the second mapping is made, since holding the first is what stops the system
    // from handing out the same address again.
    munmap(base, mapped_);
    base = other;
  }
  if (base == MAP_FAILED) {
    error = fmt::format("{}: cannot map {:#x} bytes: {}", name, mapped_, std::strerror(errno));
    mapped_ = 0;
    return false;
  }
  base_ = base;
  auto* bytes = static_cast<std::uint8_t*>(base_);
  std::memcpy(bytes, file.data(), layout_.headers_size);
  for (const PeSection& section : layout_.sections) {
    if ((section.characteristics & kSectionUninitialized) != 0) continue;
    // File data can be padded beyond the section's real size: 0x1400 bytes for a virtual size of
    // 0x1234 copies 0x1234. When the file holds less, the rest stays zero, as anonymous pages
    // start that way. A virtual size of zero falls back to the file size.
    const std::uint32_t size =
        section.virtual_size != 0 ? std::min(section.virtual_size, section.file_size) : section.file_size;
    if (size != 0) std::memcpy(bytes + section.rva, file.data() + section.file_offset, size);
  }
  return true;
}

bool PeImage::relocate(std::string_view name, std::string& error) {
  // Computed modulo 2^32, so a base below the preferred one works too: 0x08000000 against
  // 0x10000000 gives 0xf8000000, and adding that to a word lowers it by 0x08000000.
  const std::uint32_t delta =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base_)) - layout_.preferred_base;
  // map has already ruled out the preferred base, so an image without relocations cannot be used
  // at all.
  if (layout_.relocation_size == 0 || layout_.relocations_stripped) {
    error = fmt::format("{}: has no base relocations, so it cannot be loaded away from its preferred base {:#x}", name,
                        layout_.preferred_base);
    return false;
  }
  const Reader image({static_cast<const std::uint8_t*>(base_), layout_.image_size});
  auto* bytes = static_cast<std::uint8_t*>(base_);
  std::uint64_t at = layout_.relocation_rva;
  const std::uint64_t end = std::uint64_t{layout_.relocation_rva} + layout_.relocation_size;
  while (at + 8 <= end) {
    const std::uint32_t page = *image.get<std::uint32_t>(at);
    const std::uint32_t block = *image.get<std::uint32_t>(at + 4);
    // The size counts the 8-byte block header. A smaller one would make the loop below start past
    // the block, and zero would keep this loop at the same place forever.
    if (block < 8 || block % 2 != 0 || at + block > end) {
      error = fmt::format("{}: the relocation block at {:#x} has a bad size {:#x}", name, at, block);
      return false;
    }
    // An entry holds a type in its top 4 bits and an offset into the page in the low 12: 0x3a10 in
    // the block for page 0x2000 is type 3 at 0x2a10.
    for (std::uint64_t entry = at + 8; entry + 2 <= at + block; entry += 2) {
      const std::uint16_t value = *image.get<std::uint16_t>(entry);
      const unsigned type = value >> 12;
      const std::uint64_t target = std::uint64_t{page} + (value & 0xfff);
      if (type == kRelocationPadding) continue;
      if (type != kRelocationHighLow) {
        error = fmt::format("{}: relocation type {} at {:#x} is not one an i386 image uses", name, type, target);
        return false;
      }
      if (target + 4 > layout_.image_size) {
        error = fmt::format("{}: a relocation at {:#x} lies outside the image of {:#x} bytes", name, target,
                            layout_.image_size);
        return false;
      }
      // The word may sit at any byte offset, hence the copies. With a preferred base of 0x10000
      // and a real one of 0xf7000000, the stored address 0x11000 becomes 0xf7001000.
      std::uint32_t word;
      std::memcpy(&word, bytes + target, 4);
      word += delta;
      std::memcpy(bytes + target, &word, 4);
      ++relocations_;
    }
    at += block;
  }
  return true;
}

// Walks the 20-byte import descriptors up to an all-zero one, and for each its list of four-byte
// entries up to a zero. The directory's stated size tells whether there are imports at all; the
// end of the image is what bounds the walk.
bool PeImage::bind(std::string_view name, const PeResolver& resolve, std::string& error) {
  if (layout_.import_size == 0) return true;
  const Reader image({static_cast<const std::uint8_t*>(base_), layout_.image_size});
  auto* bytes = static_cast<std::uint8_t*>(base_);
  std::vector<std::string> missing;
  for (std::uint64_t at = layout_.import_rva;; at += 20) {
    if (!image.has(at, 20)) {
      error = fmt::format("{}: the import directory runs past the image", name);
      return false;
    }
    const std::uint32_t names = *image.get<std::uint32_t>(at);
    const std::uint32_t module_rva = *image.get<std::uint32_t>(at + 12);
    const std::uint32_t slots = *image.get<std::uint32_t>(at + 16);
    if (names == 0 && module_rva == 0 && slots == 0) break;
    const auto module = image.string(module_rva);
    if (!module) {
      error = fmt::format("{}: an import's module name at {:#x} lies outside the image", name, module_rva);
      return false;
    }
    // Without a separate lookup table the address slots themselves hold the entries. That works
    // because an entry is read before its slot is overwritten.
    const std::uint32_t lookup = names != 0 ? names : slots;
    for (std::uint64_t index = 0;; ++index) {
      const auto entry = image.get<std::uint32_t>(lookup + index * 4);
      const std::uint64_t slot = slots + index * 4;
      if (!entry || !image.has(slot, 4)) {
        error = fmt::format("{}: the imports from {} run past the image", name, *module);
        return false;
      }
      if (*entry == 0) break;
      // The top bit marks an import by number, held in the low 16 bits: 0x80000010 is ordinal 16.
      if ((*entry & 0x80000000u) != 0) {
        error = fmt::format("{}: imports ordinal {} from {}; the simulation binds imports by name only", name,
                            *entry & 0xffff, *module);
        return false;
      }
      // Skips the two-byte hint stored before the name.
      const auto symbol = image.string(std::uint64_t{*entry} + 2);
      if (!symbol) {
        error = fmt::format("{}: an import's name from {} at {:#x} lies outside the image", name, *module, *entry);
        return false;
      }
      const void* address = resolve(*module, *symbol);
      if (address == nullptr) {
        // Collected instead of failing at once, so that a single error lists every missing import.
        missing.push_back(fmt::format("{}!{}", *module, *symbol));
        continue;
      }
      // The slot is 32 bits wide, so a 64-bit build stores just the low half of the address.
      const auto word = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
      std::memcpy(bytes + slot, &word, 4);
      imports_.push_back({*module, *symbol, static_cast<std::uint32_t>(slot)});
    }
  }
  if (!missing.empty()) {
    error = fmt::format("{}: imports what the simulation does not provide: {}", name, fmt::join(missing, ", "));
    return false;
  }
  return true;
}

bool PeImage::protect(std::string_view name, std::string& error) {
  const std::size_t page = page_size();
  auto* bytes = static_cast<std::uint8_t*>(base_);
  // Headers and any gap between sections: read-only.
  if (mprotect(bytes, mapped_, PROT_READ) != 0) {
    error = fmt::format("{}: cannot protect the image: {}", name, std::strerror(errno));
    return false;
  }
  for (const PeSection& section : layout_.sections) {
    const std::size_t span = std::max(section.virtual_size, section.file_size);
    if (span == 0) continue;
    // A section with none of the three flags ends up with no access at all, not with the read-only
    // default set above.
    int protection = PROT_NONE;
    if ((section.characteristics & kSectionRead) != 0) protection |= PROT_READ;
    if ((section.characteristics & kSectionWrite) != 0) protection |= PROT_WRITE;
    if ((section.characteristics & kSectionExecute) != 0) protection |= PROT_EXEC;
    // Starts are page-aligned by parse_pe's check, so only the length needs rounding up.
    const std::size_t length = (span + page - 1) / page * page;
    if (mprotect(bytes + section.rva, length, protection) != 0) {
      error = fmt::format("{}: cannot protect section {}: {}", name, section.name, std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace sim
