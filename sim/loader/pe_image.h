// The shipping driver image (PE32, as the Windows linker writes it) mapped into this process as the kernel's loader
// maps it: headers and sections at their addresses with the protections their flags give, at a base other than the
// preferred one with the base relocations applied, and each import bound by module and name to what the caller's
// resolver gives. Every offset, size and address the file states is checked against the file and the image before
// it is used: a bad image is refused with an error naming what is wrong, never read past.
//
// The image's code runs only in the 32-bit build (it is i386 code); mapping and binding work in either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr std::uint16_t kPeMachineI386 = 0x14c;

// The file starts as a PE image does ("MZ"); a shared object starts otherwise.
bool is_pe_file(const std::filesystem::path& path);

// An import the image names, and the slot of its import address table the bound address goes into.
struct PeImport {
  std::string module;  // as the image spells it ("ntoskrnl.exe")
  std::string name;
  std::uint32_t slot_rva = 0;
};

// A function of the image's COFF symbol table, by its address in the image.
struct PeSymbol {
  std::uint32_t rva = 0;
  std::string name;
};

struct PeSection {
  std::string name;
  std::uint32_t rva = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t file_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t characteristics = 0;
};

// What the headers say, checked against the file.
struct PeLayout {
  std::uint32_t preferred_base = 0;
  std::uint32_t image_size = 0;
  std::uint32_t headers_size = 0;
  std::uint32_t entry_rva = 0;
  std::uint16_t subsystem = 0;
  std::uint32_t import_rva = 0, import_size = 0;
  std::uint32_t relocation_rva = 0, relocation_size = 0;
  bool relocations_stripped = false;
  std::vector<PeSection> sections;
  std::vector<PeSymbol> functions;  // sorted by address; empty when the image was stripped
};

// Reads the headers of `file` (named `name` in errors). On failure the error says what is wrong.
bool parse_pe(std::span<const std::uint8_t> file, std::string_view name, PeLayout& layout, std::string& error);

// The address an import is bound to; null when the simulation does not provide it.
using PeResolver = std::function<const void*(std::string_view module, std::string_view name)>;

class PeImage {
 public:
  // Maps `file`, relocates it and binds its imports. Null, with `error` set, when the image is refused.
  static std::unique_ptr<PeImage> load(std::span<const std::uint8_t> file, std::string_view name,
                                       const PeResolver& resolve, std::string& error);
  ~PeImage();
  PeImage(const PeImage&) = delete;
  PeImage& operator=(const PeImage&) = delete;

  void* base() const { return base_; }
  std::uint32_t size() const { return layout_.image_size; }
  const PeLayout& layout() const { return layout_; }
  const std::vector<PeImport>& imports() const { return imports_; }
  std::uintptr_t entry() const { return reinterpret_cast<std::uintptr_t>(base_) + layout_.entry_rva; }
  // Relocations applied (blocks' entries other than padding).
  std::size_t relocations_applied() const { return relocations_; }
  bool contains(const void* address) const;
  // The function of the image's symbol table holding `address`, and the offset into it; null when none.
  const PeSymbol* function_at(const void* address, std::uint32_t& offset) const;

 private:
  PeImage() = default;
  bool map(std::span<const std::uint8_t> file, std::string_view name, std::string& error);
  bool relocate(std::string_view name, std::string& error);
  bool bind(std::string_view name, const PeResolver& resolve, std::string& error);
  bool protect(std::string_view name, std::string& error);

  PeLayout layout_;
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::vector<PeImport> imports_;
  std::size_t relocations_ = 0;
};

}  // namespace sim
