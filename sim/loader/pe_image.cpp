#include "sim/loader/pe_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/hex.h"
#include "sim/low_memory.h"

namespace sim {

namespace {

// Offsets and values of the PE/COFF format (x86-64, PE32+).
constexpr uint32_t kDosLfanewOffset = 0x3C;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint32_t kOptionalHeaderFixedSize = 112;  // up to the data directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kDirectoryBoundImport = 11;
constexpr uint32_t kDirectoryDelayImport = 13;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocDir64 = 10;
constexpr uint32_t kHostPage = 4096;
constexpr uint64_t k4GiB = 0x100000000ULL;

// Little-endian access to the file's bytes. The U16, U32 and U64 reads check no bounds, so a
// caller must first have established the range with Has or through an earlier check that covers
// it.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
  // The size is compared with what remains after the offset, because offset + size could wrap for
  // large values.
  bool Has(uint64_t offset, uint64_t size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
  uint16_t U16(uint64_t o) const { return uint16_t(bytes_[o] | bytes_[o + 1] << 8); }
  uint32_t U32(uint64_t o) const { return uint32_t(U16(o)) | uint32_t(U16(o + 2)) << 16; }
  uint64_t U64(uint64_t o) const { return uint64_t(U32(o)) | uint64_t(U32(o + 4)) << 32; }

 private:
  const std::vector<uint8_t> &bytes_;
};

// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0; zero itself would also
// pass and is excluded first.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Works in 64 bits, so rounding up a 32-bit size near 4 GiB does not wrap. 0x1234 aligned to
// 0x1000 gives 0x2000.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The result is false in every case, so a check can record its reason and leave in one return
// statement.
bool Refuse(std::string *error, std::string reason) {
  *error = std::move(reason);
  return false;
}

// The section whose memory holds [rva, rva + size), or null.
const PeSection *SectionAt(const std::vector<PeSection> &sections, uint64_t rva, uint64_t size) {
  // The range must fit inside one section; a range that starts in one and ends in the next is not
  // found. The section's end is summed in 64 bits so that it cannot wrap.
  for (const PeSection &s : sections)
    if (rva >= s.virtual_address && rva + size <= uint64_t(s.virtual_address) + s.virtual_size) return &s;
  return nullptr;
}

// The file offset of [rva, rva + size) when the section's raw data holds it.
bool FileOffsetOf(const std::vector<PeSection> &sections, uint64_t rva, uint64_t size, uint64_t *offset) {
  const PeSection *s = SectionAt(sections, rva, size);
  // A section may be larger in memory than in the file, and its zero tail has no file offset. With
  // raw size 0x200 and virtual size 0x1000, an RVA 0x300 into the section is in memory but not in
  // the data.
  if (s == nullptr || rva + size > uint64_t(s->virtual_address) + s->raw_size) return false;
  *offset = s->raw_offset + (rva - s->virtual_address);
  return true;
}

// Walks the directory block by block. A block is a page RVA, its own size in bytes and then 16-bit
// entries with the type in the top 4 bits and the page offset in the low 12. For page 0x3000,
// entry 0xA010 is type 10 (DIR64) at RVA 0x3010. The layout's sections must already be filled in
// and checked, since they translate the directory's RVA and bound the targets.
bool ParseRelocations(const Reader &r, const PeLayout &layout, uint32_t rva, uint32_t size,
                      std::vector<PeRelocation> *out, std::string *error) {
  uint64_t offset = 0;
  if (!FileOffsetOf(layout.sections, rva, size, &offset))
    return Refuse(error, "the base relocation directory lies outside the sections' data");
  uint32_t pos = 0;
  while (pos < size) {
    if (size - pos < 8) return Refuse(error, "a base relocation block at " + Hex(rva + pos) + " is cut short");
    uint32_t page = r.U32(offset + pos);
    uint32_t block = r.U32(offset + pos + 4);
    // A minimum of 8 makes every pass advance, so a zero size cannot loop forever; the upper limit
    // keeps the entry reads inside the directory.
    if (block < 8 || block % 4 != 0 || block > size - pos)
      return Refuse(error, "the base relocation block at " + Hex(rva + pos) + " has a bad size " + Hex(block));
    for (uint32_t e = 8; e < block; e += 2) {
      uint16_t entry = r.U16(offset + pos + e);
      uint16_t type = entry >> 12;
      uint32_t target = page + (entry & 0xFFF);
      // ABSOLUTE entries are padding that keeps a block's size a multiple of 4, and relocate
      // nothing.
      if (type == kRelocAbsolute) continue;
      if (type != kRelocDir64)
        return Refuse(error, "base relocation type " + std::to_string(type) + " at " + Hex(target) +
                                 " is not supported (only DIR64 and ABSOLUTE)");
      // Map reads and writes 8 bytes at the target with no check of its own, so the whole field
      // has to lie in a section.
      if (SectionAt(layout.sections, target, 8) == nullptr)
        return Refuse(error, "a DIR64 relocation at " + Hex(target) + " lies outside the sections");
      out->push_back(PeRelocation{target});
    }
    pos += block;
  }
  return true;
}

}  // namespace

// The checks run in dependency order: each header is bounded before its fields are read, sections
// are accepted before the directories that point into them, and relocations come last. On a
// refusal the layout may be partly filled and is not to be used.
bool ParsePeImage(const std::vector<uint8_t> &file, PeLayout *layout, std::string *error) {
  Reader r(file);
  *layout = PeLayout{};
  // 0x40 bytes cover the DOS header up to and including the PE offset stored at 0x3C.
  if (!r.Has(0, 0x40) || file[0] != 'M' || file[1] != 'Z') return Refuse(error, "no DOS signature \"MZ\"");
  uint32_t pe = r.U32(kDosLfanewOffset);
  if (!r.Has(pe, 4 + kCoffHeaderSize) || std::memcmp(&file[pe], "PE\0\0", 4) != 0)
    return Refuse(error, "no PE signature at " + Hex(pe));
  uint64_t coff = pe + 4;
  uint16_t machine = r.U16(coff);
  if (machine != kMachineX64) return Refuse(error, "machine " + Hex(machine) + " is not x64 (0x8664)");
  uint16_t section_count = r.U16(coff + 2);
  uint16_t optional_size = r.U16(coff + 16);
  uint64_t opt = coff + kCoffHeaderSize;
  // The 112-byte minimum is what allows the fixed fields below, up to the directory count at
  // offset 108, to be read without further checks.
  if (optional_size < kOptionalHeaderFixedSize || !r.Has(opt, optional_size))
    return Refuse(error, "the optional header does not fit in the file");
  if (r.U16(opt) != kPe32PlusMagic) return Refuse(error, "optional header magic " + Hex(r.U16(opt)) + " is not PE32+");
  uint16_t subsystem = r.U16(opt + 68);
  if (subsystem != kSubsystemEfiBootServiceDriver)
    return Refuse(error, "subsystem " + std::to_string(subsystem) + " is not an EFI boot service driver (11)");

  layout->entry_point = r.U32(opt + 16);
  layout->image_base = r.U64(opt + 24);
  uint32_t section_alignment = r.U32(opt + 32);
  uint32_t file_alignment = r.U32(opt + 36);
  layout->size_of_image = r.U32(opt + 56);
  layout->size_of_headers = r.U32(opt + 60);
  uint32_t directory_count = r.U32(opt + 108);
  if (!PowerOfTwo(file_alignment) || !PowerOfTwo(section_alignment) || section_alignment < file_alignment)
    return Refuse(error, "section alignment " + Hex(section_alignment) + " and file alignment " + Hex(file_alignment) +
                             " are not powers of two with the section alignment the larger");
  // Each section gets its own protection, so each must start on a host page.
  if (section_alignment % kHostPage != 0)
    return Refuse(error, "section alignment " + Hex(section_alignment) + " is not a multiple of the 4 KiB page");
  if (directory_count > 16 || kOptionalHeaderFixedSize + 8ULL * directory_count > optional_size)
    return Refuse(error, std::to_string(directory_count) + " data directories do not fit in the optional header");
  // Map copies size_of_headers bytes from the file into the image, so both must be at least that
  // large.
  if (layout->size_of_headers > file.size() || layout->size_of_headers > layout->size_of_image)
    return Refuse(error, "the headers' size " + Hex(layout->size_of_headers) + " exceeds the file or the image");

  uint64_t table = opt + optional_size;
  if (section_count == 0) return Refuse(error, "the image has no sections");
  if (!r.Has(table, uint64_t(section_count) * kSectionHeaderSize) ||
      table + uint64_t(section_count) * kSectionHeaderSize > layout->size_of_headers)
    return Refuse(error, "the section table lies beyond the headers or the file");

  for (uint16_t i = 0; i < section_count; ++i) {
    uint64_t h = table + uint64_t(i) * kSectionHeaderSize;
    PeSection s;
    // An eight-character section name fills its field and has no terminator, hence the bounded
    // length.
    s.name.assign(reinterpret_cast<const char *>(&file[h]), strnlen(reinterpret_cast<const char *>(&file[h]), 8));
    s.virtual_size = r.U32(h + 8);
    s.virtual_address = r.U32(h + 12);
    s.raw_size = r.U32(h + 16);
    s.raw_offset = r.U32(h + 20);
    uint32_t characteristics = r.U32(h + 36);
    s.readable = characteristics & kScnMemRead;
    s.writable = characteristics & kScnMemWrite;
    s.executable = characteristics & kScnMemExecute;
    // A virtual size of 0 is taken as the raw size; the checks below and Map then see the
    // effective size.
    if (s.virtual_size == 0) s.virtual_size = s.raw_size;
    if (s.writable && s.executable) return Refuse(error, "section " + s.name + " is writable and executable");
    // With both conditions the first section starts on a later page than the headers end on, so
    // making the header pages read-only in Map does not touch a section.
    if (s.virtual_address % section_alignment != 0 || s.virtual_address < layout->size_of_headers)
      return Refuse(error, "section " + s.name + " at " + Hex(s.virtual_address) +
                               " is not aligned or lies over the headers");
    if (s.raw_size != 0 && !r.Has(s.raw_offset, s.raw_size))
      return Refuse(error, "section " + s.name + "'s data (" + Hex(s.raw_offset) + "+" + Hex(s.raw_size) +
                               ") lies beyond the end of the file");
    // Raw data past the section's memory size would be dropped: only file alignment padding may be.
    if (s.raw_size > AlignUp(s.virtual_size, file_alignment))
      return Refuse(error, "section " + s.name + " holds more data than its memory size");
    if (uint64_t(s.virtual_address) + s.virtual_size > layout->size_of_image)
      return Refuse(error, "section " + s.name + " ends beyond the image size " + Hex(layout->size_of_image));
    for (const PeSection &o : layout->sections) {
      // The other section's end is rounded up because protections cover whole pages: one at 0x1000
      // of size 0x234 occupies everything up to 0x2000. This section's end needs no rounding, as
      // the other's start is itself aligned.
      if (s.virtual_address < AlignUp(uint64_t(o.virtual_address) + o.virtual_size, section_alignment) &&
          o.virtual_address < uint64_t(s.virtual_address) + s.virtual_size)
        return Refuse(error, "section " + s.name + " overlaps section " + o.name);
    }
    layout->sections.push_back(s);
  }

  auto directory = [&](uint32_t index, uint32_t *rva, uint32_t *size) {
    *rva = *size = 0;
    // The optional header may carry fewer directories than the format defines; one past the count
    // reads as absent, with RVA and size 0.
    if (index >= directory_count) return;
    *rva = r.U32(opt + kOptionalHeaderFixedSize + 8 * index);
    *size = r.U32(opt + kOptionalHeaderFixedSize + 8 * index + 4);
  };
  uint32_t rva = 0, size = 0;
  for (uint32_t index : {kDirectoryImport, kDirectoryBoundImport, kDirectoryDelayImport}) {
    directory(index, &rva, &size);
    if (rva != 0 || size != 0)
      return Refuse(error, "the image has an import directory (" + std::to_string(index) +
                               "): a driver that imports nothing is all a firmware core offers");
  }

  const PeSection *entry = SectionAt(layout->sections, layout->entry_point, 1);
  if (entry == nullptr || !entry->executable)
    return Refuse(error, "the entry point " + Hex(layout->entry_point) + " lies outside the code");

  directory(kDirectoryBaseRelocation, &rva, &size);
  if (size != 0 && !ParseRelocations(r, *layout, rva, size, &layout->relocations, error)) return false;
  if (layout->relocations.empty() && layout->image_base + layout->size_of_image > k4GiB)
    return Refuse(error, "the image has no base relocations and was linked above 4 GiB at " + Hex(layout->image_base));
  return true;
}

PeMapping::~PeMapping() {
  if (base_ != nullptr) FreeLow(base_, size_);
}

void PeMapping::Map(const std::vector<uint8_t> &file, const PeLayout &layout, const std::vector<Patch> &patches) {
  size_ = AlignUp(layout.size_of_image, kHostPage);
  // In the simulator's low memory: the driver's data lives below 4 GiB on a board.
  base_ = AllocateLow(size_);
  if (base_ == nullptr) {
    std::fprintf(stderr, "sim: no room for an image of %llu bytes in the simulator's low memory\n",
                 static_cast<unsigned long long>(size_));
    std::abort();
  }
  auto *image = static_cast<uint8_t *>(base_);
  std::memcpy(image, file.data(), layout.size_of_headers);
  for (const PeSection &s : layout.sections)
    std::memcpy(image + s.virtual_address, file.data() + s.raw_offset, std::min(s.raw_size, s.virtual_size));
  uint64_t delta = reinterpret_cast<uint64_t>(base_) - layout.image_base;
  for (const PeRelocation &reloc : layout.relocations) {
    uint64_t field;
    std::memcpy(&field, image + reloc.rva, 8);
    field += delta;
    std::memcpy(image + reloc.rva, &field, 8);
  }
  for (const Patch &patch : patches) image[patch.rva] = patch.byte;

  if (mprotect(image, AlignUp(layout.size_of_headers, kHostPage), PROT_READ) != 0) std::abort();
  for (const PeSection &s : layout.sections) {
    int prot = (s.readable ? PROT_READ : 0) | (s.writable ? PROT_WRITE : 0) | (s.executable ? PROT_EXEC : 0);
    if (mprotect(image + s.virtual_address, AlignUp(s.virtual_size, kHostPage), prot) != 0) std::abort();
  }
}

}  // namespace sim
