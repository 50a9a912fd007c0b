// The PE32 loader on images made here: a small valid one (an entry that calls one import through its import
// address table, one base relocation, a COFF symbol), and that image damaged in each way a bad file can be.
#include "sim/loader/pe_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// File offsets and addresses of the hand-made image.
constexpr std::uint32_t kPeAt = 0x40, kFileHeader = kPeAt + 4, kOptional = kFileHeader + 20, kOptionalSize = 224,
                        kSections = kOptional + kOptionalSize;
// The image spans four pages of 0x1000 bytes: one for the headers and one for each of the three
// sections.
constexpr std::uint32_t kPreferredBase = 0x10000, kImageSize = 0x4000;
constexpr std::uint32_t kText = 0x1000, kIdata = 0x2000, kReloc = 0x3000;
// Each section has 0x200 bytes in the file, one file alignment unit, so the data runs without gaps
// from 0x400 to the symbols at 0xa00.
constexpr std::uint32_t kTextFile = 0x400, kIdataFile = 0x600, kRelocFile = 0x800, kSymbolsFile = 0xa00;
// The tables inside .idata are spaced so that the zero bytes after each one end it: the lookup
// table at +0x40 holds one 4-byte entry and has room for its terminator before the slots at +0x60.
constexpr std::uint32_t kDescriptor = kIdata, kLookup = kIdata + 0x40, kSlots = kIdata + 0x60,
                        kModuleName = kIdata + 0x80, kHintName = kIdata + 0xa0;
// The push takes 4 bytes and the call's opcode 2, so the operand lies at 0x1006. The relocation
// entry and the operand check both derive from this value, so it must follow any change to the
// code bytes.
constexpr std::uint32_t kCallOperand = kText + 6;  // the absolute address in `call [slot]`

// memcpy allows offsets that are not aligned, and the host's little-endian order is the one PE
// files use. Nothing checks the range: the caller must keep the whole value inside the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  std::memcpy(&b[at], &v, 2);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}

// Writes the section header at position `index` of the table, 40 bytes each, so .idata's header
// starts at kSections + 40. The name is copied without a terminator and must fit the 8-byte field;
// the buffer's zeros pad it.
void put_section(Bytes& b, int index, const char* name, std::uint32_t rva, std::uint32_t file_at, std::uint32_t flags) {
  const std::size_t at = kSections + index * 40;
  std::memcpy(&b[at], name, std::strlen(name));
  put32(b, at + 8, 0x200);   // VirtualSize
  put32(b, at + 12, rva);    // VirtualAddress
  put32(b, at + 16, 0x200);  // SizeOfRawData
  put32(b, at + 20, file_at);
  put32(b, at + 36, flags);
}

// DriverEntry(DriverObject, RegistryPath), stdcall: returns the import's result for RegistryPath.
Bytes valid_image() {
  // The file ends with one 18-byte symbol record and the 4-byte length of the string table. The
  // zero fill matters: it ends the import descriptors, the lookup table, the slots and the
  // strings, none of which get a terminator written.
  Bytes b(kSymbolsFile + 18 + 4, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3c, kPeAt);
  std::memcpy(&b[kPeAt], "PE\0\0", 4);
  put16(b, kFileHeader, sim::kPeMachineI386);
  put16(b, kFileHeader + 2, 3);             // sections
  put32(b, kFileHeader + 8, kSymbolsFile);  // COFF symbols
  put32(b, kFileHeader + 12, 1);
  put16(b, kFileHeader + 16, kOptionalSize);
  put16(b, kFileHeader + 18, 0x2102);  // executable, 32-bit, DLL
  put16(b, kOptional, 0x10b);
  put32(b, kOptional + 16, kText);  // entry
  put32(b, kOptional + 28, kPreferredBase);
  put32(b, kOptional + 32, 0x1000);  // section alignment
  put32(b, kOptional + 36, 0x200);   // file alignment
  put32(b, kOptional + 56, kImageSize);
  put32(b, kOptional + 60, kTextFile);  // headers
  put16(b, kOptional + 68, 1);          // native
  // Sixteen directories of 8 bytes after the first 96 bytes fill the optional header exactly: 96 +
  // 128 = 224.
  put32(b, kOptional + 92, 16);
  // A directory entry is an address followed by a size, so entry 1 has its address at 96 + 8 and
  // its size at 100 + 8. The 40 bytes cover one 20-byte import descriptor and the zero descriptor
  // that ends the list.
  put32(b, kOptional + 96 + 1 * 8, kIdata);  // imports
  put32(b, kOptional + 100 + 1 * 8, 40);
  put32(b, kOptional + 96 + 5 * 8, kReloc);  // base relocations
  put32(b, kOptional + 100 + 5 * 8, 12);
  put_section(b, 0, ".text", kText, kTextFile, 0x60000020);
  put_section(b, 1, ".idata", kIdata, kIdataFile, 0xc0000040);
  put_section(b, 2, ".reloc", kReloc, kRelocFile, 0x42000040);

  // On entry [esp] is the return address, [esp+4] the first argument and [esp+8] the second, which
  // is pushed for the import. Nothing cleans up after the call, so the import must pop its
  // argument itself for `ret 8` to find the return address. The call's result stays in eax.
  const std::uint8_t code[] = {0xff, 0x74, 0x24, 0x08,        // push dword [esp+8]
                               0xff, 0x15, 0,    0,    0, 0,  // call [slot]
                               0xc2, 0x08, 0x00};             // ret 8
  std::memcpy(&b[kTextFile], code, sizeof(code));
  // The operand is stored as it would be at the preferred base, 0x10000 + 0x2060 = 0x12060.
  // Loading the image anywhere else makes it wrong until the base relocation is applied.
  put32(b, kTextFile + (kCallOperand - kText), kPreferredBase + kSlots);

  // Turns an address in .idata into its file offset: kLookup, 0x2040, becomes 0x640.
  auto idata = [](std::uint32_t rva) { return kIdataFile + (rva - kIdata); };
  put32(b, idata(kDescriptor), kLookup);
  put32(b, idata(kDescriptor) + 12, kModuleName);
  put32(b, idata(kDescriptor) + 16, kSlots);
  put32(b, idata(kLookup), kHintName);
  // Before binding, the slot holds the same name address as the lookup table. The loader replaces
  // the slot with the import's address, which the mapping test reads back.
  put32(b, idata(kSlots), kHintName);
  std::memcpy(&b[idata(kModuleName)], "ntoskrnl.exe", 12);
  // The name follows a 2-byte hint, which is left zero.
  std::memcpy(&b[idata(kHintName) + 2], "Probe", 5);

  put32(b, kRelocFile, kText);  // page
  // The block's size counts its 8-byte header and two 2-byte entries; the second entry pads the
  // block to a multiple of four.
  put32(b, kRelocFile + 4, 12);
  // The top four bits are the relocation type, 3 for a full 32-bit address, and the low twelve the
  // offset in the page: 0x3006 patches the operand at 0x1000 + 6.
  put16(b, kRelocFile + 8, static_cast<std::uint16_t>(0x3000 | (kCallOperand - kText)));
  put16(b, kRelocFile + 10, 0);  // padding

  // A name of up to 8 bytes is stored in the record itself, so the string table needs nothing but
  // its own length. The value at +8 stays zero, which places the symbol at the start of .text.
  std::memcpy(&b[kSymbolsFile], "_Entry", 6);
  put16(b, kSymbolsFile + 12, 1);     // .text
  put16(b, kSymbolsFile + 14, 0x20);  // function
  b[kSymbolsFile + 16] = 2;           // external
  put32(b, kSymbolsFile + 18, 4);     // empty string table
  return b;
}

// The tests that bind this function use its address only and never run the image's entry. It is
// not stdcall, so it would leave its argument on the stack where the entry's `ret 8` expects the
// return address; aligned_probe serves the test that does run the code.
std::uint32_t probe_stand_in(void*) {
  return 0;
}

// Both names must match. Null means the import is not provided, and the damage cases that rename
// the function or the module rely on the load being refused for it.
const void* resolve_probe(std::string_view module, std::string_view name) {
  return module == "ntoskrnl.exe" && name == "Probe" ? reinterpret_cast<const void*>(&probe_stand_in) : nullptr;
}

// Null means the image was refused and `error` says why. The name passed here is the prefix the
// damage tests look for in each message.
std::unique_ptr<sim::PeImage> load(const Bytes& file, std::string& error,
                                   const sim::PeResolver& resolve = resolve_probe) {
  return sim::PeImage::load(file, "test.sys", resolve, error);
}

// The protections of the mapping holding `address`, as /proc/self/maps shows them ("r-xp").
std::string protection_of(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const auto dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The end of a range is the first address after it, so an address on a boundary belongs to the
    // next mapping.
    if (at >= start && at < end) return permissions;
  }
  // No permission string equals this, so a comparison with an unmapped address fails with a
  // readable value.
  return "unmapped";
}

TEST(PeImage, MapsRelocatesAndBindsAwayFromThePreferredBase) {
  std::string error;
  auto image = load(valid_image(), error);
  ASSERT_NE(image, nullptr) << error;
  auto* base = static_cast<std::uint8_t*>(image->base());
  const auto delta = reinterpret_cast<std::uintptr_t>(base) - kPreferredBase;
  // At the preferred base the operand would be right even if no relocation were applied, so the
  // checks below prove something only when the image has moved.
  EXPECT_NE(delta, 0u);
  EXPECT_EQ(image->relocations_applied(), 1u);
  std::uint32_t operand = 0;
  std::memcpy(&operand, base + kCallOperand, 4);
  EXPECT_EQ(operand, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base) + kSlots))
      << "the call's operand points at the slot where the image is, not where it wanted to be";
  std::uint32_t slot = 0;
  std::memcpy(&slot, base + kSlots, 4);
  // A slot is 32 bits wide, so the function's address is cut to that width for the comparison.
  EXPECT_EQ(slot, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&probe_stand_in)));
  ASSERT_EQ(image->imports().size(), 1u);
  EXPECT_EQ(image->imports()[0].module, "ntoskrnl.exe");
  EXPECT_EQ(image->imports()[0].name, "Probe");
  EXPECT_EQ(image->entry(), reinterpret_cast<std::uintptr_t>(base) + kText);

  EXPECT_EQ(protection_of(base), "r--p") << "headers";
  EXPECT_EQ(protection_of(base + kText), "r-xp");
  EXPECT_EQ(protection_of(base + kIdata), "rw-p");
  EXPECT_EQ(protection_of(base + kReloc), "r--p");

  std::uint32_t offset = 0;
  // The address just after the call, 10 bytes into .text, is the return address a stack trace
  // would look up.
  const sim::PeSymbol* function = image->function_at(base + kCallOperand + 4, offset);
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->name, "_Entry");
  EXPECT_EQ(offset, kCallOperand + 4 - kText);
  EXPECT_EQ(image->function_at(base + kImageSize, offset), nullptr) << "past the image";
}

// One damage to the valid image, and what the refusal must say.
struct Damage {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::function<void(Bytes&)> apply;
  // A part of the message is enough; the test searches for it anywhere in the error.
  const char* error;
};

void resize(Bytes& b, std::size_t size) {
  b.resize(size);
}

// Each entry is applied to a fresh valid image and must get past the checks that come before the
// one it aims at, or another message answers. Section fields are addressed as kSections + 40 *
// index + field, so kSections + 40 + 12 is .idata's address; directory sizes start at kOptional +
// 100.
const Damage kDamages[] = {
    {"empty", [](Bytes& b) { resize(b, 0); }, "truncated: too short for a DOS header"},
    {"not_mz", [](Bytes& b) { b[0] = 0x7f; }, "not a PE image (no MZ header)"},
    {"cut_in_dos_header", [](Bytes& b) { resize(b, 0x30); }, "truncated: 48 bytes end inside the DOS header"},
    {"pe_header_past_end", [](Bytes& b) { put32(b, 0x3c, 0x100000); }, "the PE header at 0x100000 is past the end"},
    {"no_pe_signature", [](Bytes& b) { b[kPeAt + 1] = 'X'; }, "no PE signature at offset 0x40"},
    {"cut_in_file_header", [](Bytes& b) { resize(b, kFileHeader + 10); }, "the file header is cut short"},
    {"machine_x64", [](Bytes& b) { put16(b, kFileHeader, 0x8664); }, "built for machine 0x8664 (x86-64), not i386"},
    {"machine_arm64", [](Bytes& b) { put16(b, kFileHeader, 0xaa64); }, "built for machine 0xaa64 (ARM64)"},
    {"object_file", [](Bytes& b) { put16(b, kFileHeader + 18, 0x0100); }, "not an executable image"},
    {"cut_in_optional_header", [](Bytes& b) { resize(b, kOptional + 60); }, "the optional header (224 bytes)"},
    {"pe32_plus", [](Bytes& b) { put16(b, kOptional, 0x20b); }, "optional header magic 0x20b, not PE32"},
    {"too_many_directories", [](Bytes& b) { put32(b, kOptional + 92, 40); }, "40 data directories do not fit"},
    {"small_section_alignment", [](Bytes& b) { put32(b, kOptional + 32, 0x200); },
     "section alignment 0x200 is not a multiple of the page size"},
    {"huge_image", [](Bytes& b) { put32(b, kOptional + 56, 0x80000000); }, "image size 0x80000000 is outside"},
    {"headers_past_file", [](Bytes& b) { put32(b, kOptional + 60, 0x3000); }, "headers size 0x3000 exceeds"},
    {"cut_in_section_table",
     [](Bytes& b) {
       // The file is cut 10 bytes into the second section header. Lowering the headers size to the
       // same 0x16a bytes lets the image pass the headers check, so the section table is what gets
       // refused. The next case makes the same cut without this and gets the headers message.
       put32(b, kOptional + 60, kSections + 50);
       resize(b, kSections + 50);
     },
     "the table of 3 sections is cut short"},
    {"cut_in_headers", [](Bytes& b) { resize(b, kSections + 50); },
     "headers size 0x400 exceeds the image (0x4000) or the file (0x16a)"},
    {"section_outside_file", [](Bytes& b) { put32(b, kSections + 40 + 20, 0x7ffffff0); },
     "section .idata's data (0x200 bytes at offset 0x7ffffff0) lies outside the file"},
    {"section_data_cut", [](Bytes& b) { resize(b, kIdataFile + 0x100); }, "section .idata's data"},
    {"section_outside_image", [](Bytes& b) { put32(b, kSections + 80 + 8, 0x10000); },
     "section .reloc (0x3000 + 0x10000) lies outside the image of 0x4000 bytes"},
    {"section_misaligned", [](Bytes& b) { put32(b, kSections + 40 + 12, 0x2100); }, "section .idata at 0x2100 is not"},
    {"sections_overlap", [](Bytes& b) { put32(b, kSections + 40 + 12, kText); }, "overlaps the headers or the section"},
    {"writable_code", [](Bytes& b) { put32(b, kSections + 36, 0xe0000020); },
     "section .text is both writable and executable"},
    {"entry_in_data", [](Bytes& b) { put32(b, kOptional + 16, kIdata + 4); },
     "the entry point 0x2004 is not in an executable section"},
    {"import_directory_outside", [](Bytes& b) { put32(b, kOptional + 96 + 8, 0x3ff0); },
     "the import directory (0x3ff0 + 0x28) lies outside the image"},
    {"relocation_directory_outside", [](Bytes& b) { put32(b, kOptional + 100 + 40, 0x2000); },
     "the relocation directory (0x3000 + 0x2000) lies outside the image"},
    {"no_relocations", [](Bytes& b) { put32(b, kOptional + 100 + 40, 0); }, "has no base relocations"},
    {"relocations_stripped", [](Bytes& b) { put16(b, kFileHeader + 18, 0x2103); }, "has no base relocations"},
    {"relocation_outside_image",
     [](Bytes& b) {
       // The entry keeps type 3 with offset 0xffe, so it targets 0x3000 + 0xffe = 0x3ffe. It
       // starts inside the image, but its four bytes would end at 0x4002, two past the end.
       put32(b, kRelocFile, 0x3000);
       put16(b, kRelocFile + 8, 0x3ffe);
     },
     "a relocation at 0x3ffe lies outside the image of 0x4000 bytes"},
    {"relocation_block_too_long", [](Bytes& b) { put32(b, kRelocFile + 4, 0x100); }, "has a bad size 0x100"},
    {"relocation_block_too_short", [](Bytes& b) { put32(b, kRelocFile + 4, 4); }, "has a bad size 0x4"},
    {"relocation_type_x64", [](Bytes& b) { put16(b, kRelocFile + 8, 0xa006); }, "relocation type 10 at 0x1006"},
    {"module_name_outside", [](Bytes& b) { put32(b, kIdataFile + 12, 0x7fff0000); },
     "an import's module name at 0x7fff0000 lies outside the image"},
    {"import_name_outside", [](Bytes& b) { put32(b, kIdataFile + 0x40, 0x3fff); },
     "an import's name from ntoskrnl.exe at 0x3fff lies outside the image"},
    {"import_by_ordinal", [](Bytes& b) { put32(b, kIdataFile + 0x40, 0x80000007); },
     "imports ordinal 7 from ntoskrnl.exe; the simulation binds imports by name only"},
    {"import_not_provided", [](Bytes& b) { std::memcpy(&b[kIdataFile + 0xa2], "Absent", 6); },
     "imports what the simulation does not provide: ntoskrnl.exe!Absent"},
    {"import_from_another_module", [](Bytes& b) { std::memcpy(&b[kIdataFile + 0x80], "hal.dll\0\0\0\0\0", 12); },
     "does not provide: hal.dll!Probe"},
    {"import_slots_outside", [](Bytes& b) { put32(b, kIdataFile + 16, 0x3ffe); },
     "the imports from ntoskrnl.exe run "
     "past the image"},
};

class PeImageDamage : public testing::TestWithParam<Damage> {};

TEST_P(PeImageDamage, IsRefusedNamingTheCause) {
  Bytes file = valid_image();
  GetParam().apply(file);
  std::string error;
  auto image = load(file, error);
  EXPECT_EQ(image, nullptr);
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(error.rfind("test.sys: ", 0), 0u) << "names the image: " << error;
}

INSTANTIATE_TEST_SUITE_P(Images, PeImageDamage, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// Every single-byte change is refused or loaded, never read past (the address sanitizer build sees any read past
// the file); every truncation before the symbol table is refused.
TEST(PeImage, EveryByteMutationIsHandled) {
  const Bytes valid = valid_image();
  std::size_t refused = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    if (at >= kSections + 3 * 40 && at < kTextFile) continue;  // padding
    // A value may equal the byte already there or land in a field that does not matter, so a
    // successful load is accepted; only a refusal has to give a reason.
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xff}, std::uint8_t{0x80}}) {
      Bytes file = valid;
      file[at] = value;
      std::string error;
      if (load(file, error) == nullptr) {
        ++refused;
        EXPECT_FALSE(error.empty());
      }
    }
    if (at >= kSymbolsFile) continue;  // only names are lost when the symbol table is cut
    Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(at));
    std::string error;
    EXPECT_EQ(load(cut, error), nullptr) << "cut to " << at << " bytes";
  }
  // Guards against a loop that passes because no change was ever refused.
  EXPECT_GT(refused, 0u);
}

#if defined(__i386__)

// What the image's import saw: its argument and whether its own 16-byte-aligned local was aligned. This file is
// compiled as the simulation is (VY_IMAGE_ENTRY_FLAGS), so the probe stands for any service the image calls.
struct ProbeSeen {
  void* argument = nullptr;
  // 99 cannot be a remainder of 16, so a probe that never ran cannot pass for an aligned one.
  std::uintptr_t misalignment = 99;
  int calls = 0;
};
// The image calls the probe with one argument of its own choosing, so the results have to travel
// through a global. The test resets it before each entry.
ProbeSeen seen;

// stdcall makes the probe pop its argument, as the image's code needs.
extern "C" __attribute__((stdcall, noinline)) std::uint32_t aligned_probe(void* argument) {
  // The alignment asked for holds only if the stack is realigned on the way in or was aligned
  // already. volatile keeps the array and the store to it in place.
  alignas(16) volatile unsigned char local[16] = {};
  local[0] = 1;
  seen.argument = argument;
  seen.misalignment = reinterpret_cast<std::uintptr_t>(&local[0]) % 16;
  ++seen.calls;
  return 0x1234;
}

const void* resolve_aligned(std::string_view module, std::string_view name) {
  return module == "ntoskrnl.exe" && name == "Probe" ? reinterpret_cast<const void*>(&aligned_probe) : nullptr;
}

// The assembly in call_misaligned reads the fields by offset, 0, 4, 8 and 12, so their order and
// 4-byte size must not change without it.
struct EntryCall {
  std::uintptr_t entry;
  void* first;
  void* second;
  std::uintptr_t lower;  // bytes below a 16-byte boundary before the arguments are pushed
};

// Calls the image's stdcall entry with its stack `call.lower` bytes below a 16-byte boundary (so the entry starts
// with each of the four 4-byte alignments); the entry pops its own arguments.
std::uint32_t call_misaligned(const EntryCall& call) {
  std::uint32_t result;
  // edi keeps the old stack pointer because a stdcall function preserves it, and restoring from it
  // undoes the alignment and the `lower` bytes. The fields are read through a register, so they
  // stay reachable while esp moves. The second argument is pushed first, leaving the first one
  // next to the return address.
  asm volatile(
      "mov %%esp, %%edi\n\t"
      "and $-16, %%esp\n\t"
      "sub 12(%[call]), %%esp\n\t"
      "push 8(%[call])\n\t"
      "push 4(%[call])\n\t"
      "call *0(%[call])\n\t"
      "mov %%edi, %%esp\n\t"
      : "=a"(result)
      : [call] "r"(&call)
      : "ecx", "edx", "edi", "memory", "cc");
  return result;
}

TEST(PeImage, EntryRunsAndItsCallsRealignEachMisalignment) {
  std::string error;
  auto image = load(valid_image(), error, resolve_aligned);
  ASSERT_NE(image, nullptr) << error;
  int marker = 0;
  for (std::uintptr_t lower : {0u, 4u, 8u, 12u}) {
    // Two arguments and the return address add 12 bytes below the boundary. With `lower` 4 that
    // makes 16 and the entry starts aligned; 0, 8 and 12 start it 4, 12 and 8 bytes off.
    SCOPED_TRACE(testing::Message() << "entered " << (16 - (lower + 12) % 16) % 16 << " bytes off");
    seen = ProbeSeen{};
    // The first argument is null and the second is not, so an entry that passed on the wrong one
    // would show in seen.argument.
    EXPECT_EQ(call_misaligned({image->entry(), nullptr, &marker, lower}), 0x1234u) << "the import's result";
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.argument, &marker) << "the entry's second argument, passed on";
    EXPECT_EQ(seen.misalignment, 0u);
  }
}

#endif  // __i386__

}  // namespace
