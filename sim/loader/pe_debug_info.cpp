/*
 * Gives function, file and line for an address in a PE image by way of libdw, which reads ELF.
 * open() copies the image's .debug_ sections into a small ELF file built in memory and opens
 * libelf and libdw handles on it; describe() then queries those handles. The buffer and handles
 * live together in Reader, which releases them in the order they depend on each other.
 */
#include "sim/loader/pe_debug_info.h"

#include <elf.h>
#include <elfutils/libdw.h>
#include <libelf.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "sim/verifier/call_site_dwarf.h"

namespace sim {

struct PeDebugInfo::Reader {
  std::vector<char> container;  // the ELF file libdw reads; it must outlive the handles
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  std::uint32_t preferred_base = 0;

  // libdw works on the ELF handle, so it is closed first. The container is freed after this body,
  // when the members are destroyed. Null tests cover an open() that gave up halfway.
  ~Reader() {
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
  }
};

namespace {

// Overwrites bytes that already exist; out must reach at least to at + sizeof(T). The copy works
// at unaligned offsets too.
template <typename T>
void put(std::vector<char>& out, std::size_t at, const T& value) {
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Pads with zero bytes up to the next multiple of to: with 4, a size of 57 becomes 60 and 60 stays
// 60.
void align(std::vector<char>& out, std::size_t to) {
  out.resize((out.size() + to - 1) / to * to);
}

// An ELF32 relocatable-free file holding `sections` (name, bytes) and a section-name table, nothing else.
struct Piece {
  std::string name;
  // A view into the PE file's bytes, which must last until elf_container() has copied them.
  std::span<const std::uint8_t> bytes;
};

// Lays out the file header, the pieces, the name table and then the section headers. The file
// header's space is reserved first and filled in last, when the offset of the section headers is
// known.
std::vector<char> elf_container(const std::vector<Piece>& pieces) {
  std::vector<char> out(sizeof(Elf32_Ehdr));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;  // offset, size of each piece
  // Offset 0 has to be the empty name, used by the null section. The first piece's name therefore
  // starts at 1, and after ".debug_info" with its terminator the next starts at 13.
  std::string names(1, '\0');
  std::vector<std::uint32_t> name_at;
  for (const Piece& piece : pieces) {
    name_at.push_back(static_cast<std::uint32_t>(names.size()));
    names += piece.name;
    names += '\0';
    placed.emplace_back(static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(piece.bytes.size()));
    out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
  }
  const auto names_name = static_cast<std::uint32_t>(names.size());
  names += ".shstrtab";
  names += '\0';
  const auto names_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), names.begin(), names.end());
  align(out, 4);
  const auto headers_offset = static_cast<std::uint32_t>(out.size());
  const std::size_t count = pieces.size() + 2;  // the null section, the pieces, the name table
  out.resize(out.size() + count * sizeof(Elf32_Shdr));
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    Elf32_Shdr header{};
    header.sh_name = name_at[index];
    header.sh_type = SHT_PROGBITS;
    header.sh_offset = placed[index].first;
    header.sh_size = placed[index].second;
    header.sh_addralign = 1;
    // Index 0 is the null section, left as zeros by the resize, so each piece moves up by one.
    // With two pieces there are four headers and the name table is number 3.
    put(out, headers_offset + (index + 1) * sizeof(Elf32_Shdr), header);
  }
  Elf32_Shdr table{};
  table.sh_name = names_name;
  table.sh_type = SHT_STRTAB;
  table.sh_offset = names_offset;
  table.sh_size = static_cast<std::uint32_t>(names.size());
  table.sh_addralign = 1;
  put(out, headers_offset + (count - 1) * sizeof(Elf32_Shdr), table);

  Elf32_Ehdr file{};
  std::memcpy(file.e_ident, ELFMAG, SELFMAG);
  file.e_ident[EI_CLASS] = ELFCLASS32;
  file.e_ident[EI_DATA] = ELFDATA2LSB;
  file.e_ident[EI_VERSION] = EV_CURRENT;
  file.e_type = ET_EXEC;
  file.e_machine = EM_386;
  file.e_version = EV_CURRENT;
  file.e_shoff = headers_offset;
  file.e_ehsize = sizeof(Elf32_Ehdr);
  file.e_shentsize = sizeof(Elf32_Shdr);
  file.e_shnum = static_cast<Elf32_Half>(count);
  file.e_shstrndx = static_cast<Elf32_Half>(count - 1);
  put(out, 0, file);
  return out;
}

}  // namespace

// Returns null when there is no .debug_info, a debug section reaches beyond the file, or a library
// refuses the data; load_pe() then names calls from the COFF symbols. The input bytes are not
// needed after the return, as the container holds copies.
std::unique_ptr<PeDebugInfo> PeDebugInfo::open(std::span<const std::uint8_t> file, const PeLayout& layout) {
  std::vector<Piece> pieces;
  bool has_units = false;
  for (const PeSection& section : layout.sections) {
    if (!std::string_view(section.name).starts_with(".debug_")) continue;
    has_units = has_units || section.name == ".debug_info";
    // The file's copy is padded to the file alignment; the section's own size is its virtual size.
    std::uint64_t size = section.file_size;
    // A section of 0x1a34 bytes stored in 0x1c00 gives 0x1a34, leaving the padding out. A virtual
    // size of 0 falls back to the stored size.
    if (section.virtual_size != 0 && section.virtual_size < size) size = section.virtual_size;
    if (section.file_offset > file.size() || file.size() - section.file_offset < size) return nullptr;
    pieces.push_back({section.name, file.subspan(section.file_offset, size)});
  }
  if (!has_units) return nullptr;
  auto reader = std::make_unique<Reader>();
  reader->container = elf_container(pieces);
  reader->preferred_base = layout.preferred_base;
  // libelf requires this call before its other functions.
  if (elf_version(EV_CURRENT) == EV_NONE) return nullptr;
  // libelf reads from this buffer in place, so the container must not change from here on. Moving
  // the Reader's pointer later does not move the buffer.
  reader->elf = elf_memory(reader->container.data(), reader->container.size());
  if (reader->elf == nullptr) return nullptr;
  reader->dwarf = dwarf_begin_elf(reader->elf, DWARF_C_READ, nullptr);
  if (reader->dwarf == nullptr) return nullptr;
  std::unique_ptr<PeDebugInfo> info(new PeDebugInfo());
  info->reader_ = std::move(reader);
  return info;
}

PeDebugInfo::~PeDebugInfo() = default;

bool PeDebugInfo::describe(std::uint32_t rva, std::string& function, std::string& file, int& line) const {
  // The DWARF states the addresses the image has at its preferred base.
  const Dwarf_Addr pc = Dwarf_Addr{reader_->preferred_base} + rva;
  Dwarf_Die unit;
  // No compilation unit covers the address, so the caller can try another source of names.
  if (dwarf_addrdie(reader_->dwarf, pc, &unit) == nullptr) return false;
  const char* source = nullptr;
  int row_line = 0;
  if (Dwarf_Line* row = dwarf_getsrc_die(&unit, pc); row != nullptr) {
    source = dwarf_linesrc(row, nullptr, nullptr);
    if (dwarf_lineno(row, &row_line) != 0) row_line = 0;
  }
  return name_dwarf_site(&unit, pc, source, row_line, function, file, line);
}

}  // namespace sim
