// spkdrv-mkimage: turns the driver linked at two bases (ld -q, so the
// linker's relocations are kept in the ELF files) into the flat image and its
// relocation file, and checks both.
//
//   spkdrv-mkimage BASE0.elf BASE1.elf OUT.bin OUT.rel
//
// The relocations come from the kept relocations of BASE0.elf:
//   R_386_32 against a section symbol      -> a word the loader rebases
//   R_386_32 against an absolute symbol    -> left alone (does not move)
//   R_386_PC32 / R_386_PLT32 inside image  -> left alone (moves with the code)
//   anything else                          -> error
// Then every byte of the two flat images must be equal except the listed
// words, and each listed word must differ by exactly BASE1 - BASE0. Finally
// the front of the image is walked as a loader would: word 0, the notice and
// its 0x1A, the 38 table entries in their stored order, the end mark, and the
// descriptor with its name list.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/function_table.h"
#include "image/spkdrv.h"
#include "sequencer/sequence_state.h"
#include "sequencer/sequencer.h"

// The C header repeats the driver's interface constants for C hosts; the
// build fails where the two disagree.
static_assert(SPKDRV_DRV_DESCRIBE == spkdrv::fn::kDrvDescribe);
static_assert(SPKDRV_DRV_DETECT == spkdrv::fn::kDrvDetect);
static_assert(SPKDRV_DRV_INIT == spkdrv::fn::kDrvInit);
static_assert(SPKDRV_DRV_SERVE == spkdrv::fn::kDrvServe);
static_assert(SPKDRV_DRV_SHUTDOWN == spkdrv::fn::kDrvShutdown);
static_assert(SPKDRV_DRV_STATE_SIZE == spkdrv::fn::kDrvStateSize);
static_assert(SPKDRV_SEQ_ATTACH == spkdrv::fn::kSeqAttach);
static_assert(SPKDRV_SEQ_DETACH == spkdrv::fn::kSeqDetach);
static_assert(SPKDRV_INERT_153 == spkdrv::fn::kInert153);
static_assert(SPKDRV_INERT_154 == spkdrv::fn::kInert154);
static_assert(SPKDRV_INERT_155 == spkdrv::fn::kInert155);
static_assert(SPKDRV_INERT_156 == spkdrv::fn::kInert156);
static_assert(SPKDRV_INERT_157 == spkdrv::fn::kInert157);
static_assert(SPKDRV_INERT_158 == spkdrv::fn::kInert158);
static_assert(SPKDRV_INERT_159 == spkdrv::fn::kInert159);
static_assert(SPKDRV_SEQ_PLAY == spkdrv::fn::kSeqPlay);
static_assert(SPKDRV_SEQ_HALT == spkdrv::fn::kSeqHalt);
static_assert(SPKDRV_SEQ_CONTINUE == spkdrv::fn::kSeqContinue);
static_assert(SPKDRV_SEQ_STATE == spkdrv::fn::kSeqState);
static_assert(SPKDRV_SEQ_VOLUME_GET == spkdrv::fn::kSeqVolumeGet);
static_assert(SPKDRV_SEQ_TEMPO_GET == spkdrv::fn::kSeqTempoGet);
static_assert(SPKDRV_SEQ_VOLUME_SET == spkdrv::fn::kSeqVolumeSet);
static_assert(SPKDRV_SEQ_TEMPO_SET == spkdrv::fn::kSeqTempoSet);
static_assert(SPKDRV_SEQ_BEAT_GET == spkdrv::fn::kSeqBeatGet);
static_assert(SPKDRV_SEQ_BAR_GET == spkdrv::fn::kSeqBarGet);
static_assert(SPKDRV_SEQ_JUMP_TO_MARKER == spkdrv::fn::kSeqJumpToMarker);
static_assert(SPKDRV_SEQ_CONTROLLER_GET == spkdrv::fn::kSeqControllerGet);
static_assert(SPKDRV_SEQ_CONTROLLER_PUT == spkdrv::fn::kSeqControllerPut);
static_assert(SPKDRV_SEQ_CHANNEL_NOTES == spkdrv::fn::kSeqChannelNotes);
static_assert(SPKDRV_MIDI_SEND == spkdrv::fn::kMidiSend);
static_assert(SPKDRV_INERT_187 == spkdrv::fn::kInert187);
static_assert(SPKDRV_INERT_188 == spkdrv::fn::kInert188);
static_assert(SPKDRV_TRIGGER_HOOK_SET == spkdrv::fn::kTriggerHookSet);
static_assert(SPKDRV_TRIGGER_HOOK_CLEAR == spkdrv::fn::kTriggerHookClear);
static_assert(SPKDRV_CHAN_LOCK == spkdrv::fn::kChanLock);
static_assert(SPKDRV_SEQ_CHANNEL_MAP_SET == spkdrv::fn::kSeqChannelMapSet);
static_assert(SPKDRV_CHAN_UNLOCK == spkdrv::fn::kChanUnlock);
static_assert(SPKDRV_SEQ_CHANNEL_MAP_GET == spkdrv::fn::kSeqChannelMapGet);
static_assert(SPKDRV_FUNCTION_COUNT == spkdrv::kFunctionCount);
static_assert(SPKDRV_TABLE_END == spkdrv::kTableEnd);
static_assert(SPKDRV_STATE_SIZE == spkdrv::rec::size);
static_assert(SPKDRV_SERVICE_RATE == spkdrv::kServiceCallsPerSecond);
// The index is tested before it is used, so one past the descriptor fails the assertion instead of
// reading outside the array.
static_assert(SPKDRV_DESCRIPTOR_RATE_WORD < spkdrv::kDescriptorWords &&
              spkdrv::kDescriptor[SPKDRV_DESCRIPTOR_RATE_WORD] == static_cast<int32_t>(SPKDRV_SERVICE_RATE));
static_assert(SPKDRV_NO_HANDLE == spkdrv::kNoHandle);
static_assert(SPKDRV_MAX_SEQUENCES == spkdrv::kSlotCount);

namespace {

using Bytes = std::vector<uint8_t>;

// The checks below report through this exception, which main() prints before returning 1. Being
// noreturn, it also lets symbol_value() end without a return value.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

// Assembles the word lowest byte first whatever the host's byte order: bytes 20 01 00 00 give
// 0x120. A word that does not fit wholly in the buffer fails, which check_front() relies on when
// an image is shorter than its table.
uint32_t le32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) fail("word read past the end of the image");
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Appends the lowest byte first, the order le32() reads: 0x120 becomes 20 01 00 00.
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Keeps a whole ELF file in memory and copies structures out of it by file offset. The constructor
// rejects files of another kind, loads the section headers and finds the symbol table, so the
// methods can rely on sections_ and symtab_ once it has finished.
class Elf {
 public:
  explicit Elf(const std::string& path) : path_(path), data_(read_file(path)) {
    // The size is tested first, so the identification bytes and the header copied below are known
    // to be present.
    if (data_.size() < sizeof(Elf32_Ehdr) || std::memcmp(data_.data(), ELFMAG, SELFMAG) != 0 ||
        data_[EI_CLASS] != ELFCLASS32 || data_[EI_DATA] != ELFDATA2LSB)
      fail(path + ": not a 32-bit little-endian ELF file");
    std::memcpy(&eh_, data_.data(), sizeof eh_);
    if (eh_.e_machine != EM_386) fail(path + ": not an i386 file");
    // The loop below steps by sizeof(Elf32_Shdr); with another entry size it would read headers
    // from the wrong places.
    if (eh_.e_shentsize != sizeof(Elf32_Shdr)) fail(path + ": unexpected section header size");
    for (uint32_t i = 0; i < eh_.e_shnum; ++i) sections_.push_back(at<Elf32_Shdr>(eh_.e_shoff + i * sizeof(Elf32_Shdr)));
    // Section 0 is the null section in ELF, so an index of 0 can stand for no symbol table found.
    for (uint32_t i = 0; i < sections_.size(); ++i)
      if (sections_[i].sh_type == SHT_SYMTAB) symtab_ = i;
    if (symtab_ == 0) fail(path + ": no symbol table");
  }

  // Copies the structure with memcpy because a file offset need not meet T's alignment; T must
  // therefore be trivially copyable. A structure that runs past the end of the file fails.
  template <class T>
  T at(size_t off) const {
    if (off + sizeof(T) > data_.size()) fail(path_ + ": truncated");
    T v;
    std::memcpy(&v, data_.data() + off, sizeof v);
    return v;
  }

  // Reads up to the terminating zero or the end of the file, so an offset past the end gives an
  // empty name. A bad section index throws from sections_.at(), which main() catches like the
  // other failures.
  std::string name(uint32_t strtab, uint32_t off) const {
    const Elf32_Shdr& s = sections_.at(strtab);
    std::string out;
    for (size_t p = s.sh_offset + off; p < data_.size() && data_[p] != 0; ++p) out += static_cast<char>(data_[p]);
    return out;
  }
  std::string section_name(uint32_t i) const { return name(eh_.e_shstrndx, sections_.at(i).sh_name); }

  Elf32_Sym symbol(uint32_t i) const {
    const Elf32_Shdr& s = sections_[symtab_];
    // Bounds the index by the symbol table itself; at() alone would accept an index past the table
    // that still falls inside the file.
    if ((i + 1) * sizeof(Elf32_Sym) > s.sh_size) fail(path_ + ": bad symbol index");
    return at<Elf32_Sym>(s.sh_offset + i * sizeof(Elf32_Sym));
  }
  std::string symbol_name(const Elf32_Sym& s) const { return name(sections_[symtab_].sh_link, s.st_name); }

  // Searches linearly from entry 1, since entry 0 is ELF's reserved null symbol, and returns the
  // first match. The value is a linked address, so callers subtract the image base to get an
  // offset.
  uint32_t symbol_value(const std::string& wanted) const {
    const Elf32_Shdr& s = sections_[symtab_];
    for (uint32_t i = 1; i < s.sh_size / sizeof(Elf32_Sym); ++i) {
      const Elf32_Sym sym = symbol(i);
      if (symbol_name(sym) == wanted) return sym.st_value;
    }
    fail(path_ + ": no symbol " + wanted);
  }

  const std::vector<Elf32_Shdr>& sections() const { return sections_; }
  const Bytes& data() const { return data_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Bytes data_;
  Elf32_Ehdr eh_{};
  std::vector<Elf32_Shdr> sections_;
  uint32_t symtab_ = 0;
};

// The image as it lies in memory: bytes[0] is the byte linked at address base.
struct Flat {
  uint32_t base = 0;
  Bytes bytes;
};

// The allocated sections laid out from the image start symbol; only the
// sections the linker script makes may be there.
Flat flatten(const Elf& elf) {
  static const std::set<std::string> kExpected = {".front", ".text", ".descriptor", ".state"};
  Flat f;
  f.base = elf.symbol_value("__spkdrv_image_start");
  const uint32_t end = elf.symbol_value("__spkdrv_image_end");
  if (end < f.base) fail(elf.path() + ": image end before its start");
  // The zero fill supplies what the copies below leave out: gaps between sections, and NOBITS
  // sections, which hold no bytes in the file.
  f.bytes.assign(end - f.base, 0);
  for (uint32_t i = 0; i < elf.sections().size(); ++i) {
    const Elf32_Shdr& s = elf.sections()[i];
    // Symbol tables and kept relocations lack SHF_ALLOC and take no room in the image. Empty
    // sections are passed over before the name check, so one with an unexpected name is no error.
    if ((s.sh_flags & SHF_ALLOC) == 0 || s.sh_size == 0) continue;
    const std::string name = elf.section_name(i);
    if (kExpected.count(name) == 0) fail(elf.path() + ": unexpected section " + name + " in the image");
    if (s.sh_addr < f.base || s.sh_addr - f.base + s.sh_size > f.bytes.size())
      fail(elf.path() + ": section " + name + " lies outside the image");
    // Word 0 of the image must come from this section, since check_front() starts its walk there.
    if (name == ".front" && s.sh_addr != f.base) fail(elf.path() + ": the image front is not at the image start");
    // Skipped only after the placement checks, so a section without file bytes must still lie
    // inside the image.
    if (s.sh_type == SHT_NOBITS) continue;
    if (s.sh_offset + s.sh_size > elf.data().size()) fail(elf.path() + ": truncated section " + name);
    // Places the section by its address, not by its order in the file: with base 0x10000, a
    // section at 0x11000 is copied to offset 0x1000.
    std::copy_n(elf.data().begin() + s.sh_offset, s.sh_size, f.bytes.begin() + (s.sh_addr - f.base));
  }
  return f;
}

// Image offsets of the words the loader must rebase.
std::vector<uint32_t> relocations(const Elf& elf, uint32_t base, uint32_t image_size) {
  std::vector<uint32_t> out;
  for (const Elf32_Shdr& rs : elf.sections()) {
    if (rs.sh_type == SHT_RELA) fail(elf.path() + ": RELA relocations are not expected on i386");
    if (rs.sh_type != SHT_REL) continue;
    // In a REL section sh_info is the index of the section being patched. Relocations for sections
    // outside the image, such as debug data, need no rebasing and are passed over.
    const Elf32_Shdr& target = elf.sections().at(rs.sh_info);
    if ((target.sh_flags & SHF_ALLOC) == 0) continue;
    for (uint32_t k = 0; k < rs.sh_size / sizeof(Elf32_Rel); ++k) {
      const auto rel = elf.at<Elf32_Rel>(rs.sh_offset + k * sizeof(Elf32_Rel));
      const Elf32_Sym sym = elf.symbol(ELF32_R_SYM(rel.r_info));
      const uint32_t type = ELF32_R_TYPE(rel.r_info);
      const std::string where = elf.path() + ": relocation at 0x" + [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", rel.r_offset);
        return std::string(b);
      }();
      switch (type) {
        case R_386_NONE:
          break;
        case R_386_32:
          if (sym.st_shndx == SHN_ABS) break;
          if (ELF32_ST_TYPE(sym.st_info) != STT_SECTION)
            fail(where + ": R_386_32 against symbol " + elf.symbol_name(sym) +
                 ", not a section (give what it names internal linkage)");
          // The reserved indices are ruled out before sections().at(), because they are special
          // values and not places in the section table.
          if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE ||
              (elf.sections().at(sym.st_shndx).sh_flags & SHF_ALLOC) == 0)
            fail(where + ": R_386_32 against a section that is not in the image");
          // In a linked file r_offset is an address, not an offset in the section, so the base
          // comes off: with base 0x10000, 0x10120 becomes 0x120. The added 4 keeps the whole word
          // inside the image.
          if (rel.r_offset < base || rel.r_offset - base + 4 > image_size) fail(where + ": outside the image");
          out.push_back(rel.r_offset - base);
          break;
        case R_386_PC32:
        case R_386_PLT32:
          // A PC-relative word holds a distance, which stays right only if both ends move
          // together. An absolute target would stay put while the code moved, so the distance
          // would be wrong at another base.
          if (sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_UNDEF)
            fail(where + ": PC-relative relocation against an absolute or undefined symbol");
          break;
        default:
          fail(where + ": relocation type " + std::to_string(type) + " is not allowed in the image");
      }
    }
  }
  // Relocations arrive section by section, but the loader refuses offsets that do not ascend.
  // Sorting also puts neighbours side by side for the overlap check.
  std::sort(out.begin(), out.end());
  // Each entry patches four bytes, so offsets 8 and 12 may stand together while 8 and 11 may not.
  // Duplicates fail here too; they would have the load address added twice.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] < out[i - 1] + 4) fail(elf.path() + ": overlapping relocations");
  return out;
}

// Equal bytes everywhere except the relocated words, which differ by delta.
void compare(const Flat& a, const Flat& b, const std::vector<uint32_t>& rel) {
  if (a.bytes.size() != b.bytes.size()) fail("the image has different sizes at the two bases");
  // Unsigned arithmetic lets the second base be the lower one: bases 0x2000 and 0x1000 give
  // 0xFFFFF000, and the difference between the two words wraps the same way.
  const uint32_t delta = b.base - a.base;
  std::vector<bool> covered(a.bytes.size(), false);
  for (uint32_t off : rel) {
    if (le32(b.bytes, off) - le32(a.bytes, off) != delta) fail("relocated word at " + std::to_string(off) + " does not move with the base");
    // Marks the word's bytes as explained. A byte that still differs below is part of an address
    // the loader would leave unchanged.
    for (uint32_t i = 0; i < 4; ++i) covered[off + i] = true;
  }
  for (size_t i = 0; i < a.bytes.size(); ++i)
    if (!covered[i] && a.bytes[i] != b.bytes[i])
      fail("byte at " + std::to_string(i) + " depends on the base but has no relocation");
}

// Walks the front as a loader would, on the image linked at base.
void check_front(const Flat& f) {
  const Bytes& b = f.bytes;
  // Word 0 holds the table's linked address. One below the base wraps to a huge offset, which
  // cannot match the end of the notice below.
  const uint32_t table = le32(b, 0) - f.base;
  size_t at = 4;
  while (at < b.size() && b[at] != 0x1A) {
    if (b[at] == 0 || b[at] == '\n' || b[at] > 0x7E) fail("the notice is not one line of ASCII");
    ++at;
  }
  // With 0x1A at offset 59 the table must begin at 60. If the mark is missing, the scan stops at
  // the image's end, so a matching table would lie past it and the first le32() below fails.
  if (at + 1 != table) fail("the FunctionTable does not follow the notice's 0x1A");
  for (uint32_t i = 0; i < spkdrv::kFunctionCount; ++i) {
    // An entry is two words, the number and then the function's address: entry 3 has its number at
    // table + 24 and its address at table + 28.
    if (le32(b, table + 8 * i) != spkdrv::kFunctionTable[i].number) fail("FunctionTable entry " + std::to_string(i) + " has the wrong number");
    // An address below the base wraps to a large offset, so the one comparison below catches both
    // sides.
    const uint32_t fn = le32(b, table + 8 * i + 4) - f.base;
    if (fn >= b.size()) fail("FunctionTable entry " + std::to_string(i) + " points outside the image");
  }
  // The end mark stands where the number of a further entry would be; after 38 entries that is
  // table + 304.
  if (le32(b, table + 8 * spkdrv::kFunctionCount) != spkdrv::kTableEnd) fail("the FunctionTable has no end mark after 38 entries");
}

// Writes a 24-byte header (the magic and five words), then one word for each offset, so ten
// relocations make 64 bytes. The loader checks the count against the file's length and the stored
// size against the image, so the order of these words must match what it reads.
Bytes relocation_file(const Flat& f, uint32_t probe, uint32_t state, const std::vector<uint32_t>& rel) {
  Bytes out(spkdrv_rel_magic, spkdrv_rel_magic + 4);
  put32(out, SPKDRV_REL_VERSION);
  put32(out, static_cast<uint32_t>(f.bytes.size()));
  put32(out, probe);
  put32(out, state);
  put32(out, static_cast<uint32_t>(rel.size()));
  for (uint32_t off : rel) put32(out, off);
  return out;
}

}  // namespace

// Returns 2 for wrong usage, 1 for a failed check or file error and 0 on success. The relocations
// are taken from the first link alone and tested against the second, and nothing is written before
// compare() and both front checks have passed.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: spkdrv-mkimage BASE0.elf BASE1.elf OUT.bin OUT.rel\n");
    return 2;
  }
  try {
    const Elf e0(argv[1]);
    const Elf e1(argv[2]);
    const Flat f0 = flatten(e0);
    const Flat f1 = flatten(e1);
    // With equal bases the delta would be 0 and the images could match even if a relocation had
    // been missed, so the comparison would prove nothing.
    if (f0.base == f1.base) fail("the two links must use different bases");
    const std::vector<uint32_t> rel = relocations(e0, f0.base, static_cast<uint32_t>(f0.bytes.size()));
    compare(f0, f1, rel);
    // Both walks need the images as linked, because check_front() subtracts the base from the
    // addresses it reads. They must not be given the copy below, whose words are already offsets
    // while its base field is unchanged.
    check_front(f0);
    check_front(f1);
    const uint32_t probe = e0.symbol_value("spkdrv_message_probe") - f0.base;
    // The image is stored as linked at base 0: each relocated word holds an
    // image offset, to which the loader adds the load address.
    Flat out = f0;
    for (uint32_t off : rel) {
      // With base 0x10000 a stored 0x10120 becomes 0x120; loaded at 0x400000, the word then reads
      // 0x400120.
      const uint32_t v = le32(out.bytes, off) - f0.base;
      for (uint32_t i = 0; i < 4; ++i) out.bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    write_file(argv[3], out.bytes);
    const uint32_t code = e0.symbol_value("__spkdrv_code_end") - f0.base;
    const uint32_t state = e0.symbol_value("__spkdrv_state_start") - f0.base;
    // It is the offset in the image that must be a multiple of 4096, not the linked address. Code
    // ending at 0x2F10 puts the state at 0x3000 at the earliest, with 0xF0 bytes of padding
    // between; a state below the end of the code would overlap it.
    if (state % 4096 != 0 || state < code || state > out.bytes.size()) fail("the state does not start on a page of its own");
    write_file(argv[4], relocation_file(out, probe, state, rel));
    std::printf("driver image: %zu bytes: %u of header, code, constants and descriptor, %u of padding to the "
                "state page, %zu of state; %zu relocations\n",
                out.bytes.size(), code, state - code, out.bytes.size() - state, rel.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spkdrv-mkimage: %s\n", e.what());
    return 1;
  }
  return 0;
}
