#include "sim/boards/image_check.h"

#include <elf.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/hardware_host.h"
#include "sim/input_file.h"
#include "sim/loader/loader.h"

namespace sim {

namespace {

// A view of the file's bytes that refuses every read outside them.
struct Bytes {
  const std::vector<uint8_t> &data;
  template <class T>
  bool Get(uint64_t offset, T &out) const {
    // Testing the offset first keeps the subtraction from wrapping. With 100 bytes of data, an
    // 8-byte read at offset 96 is refused, since only 4 remain.
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, data.data() + offset, sizeof(T));
    return true;
  }
  bool Holds(uint64_t offset, uint64_t size) const { return offset <= data.size() && data.size() - offset >= size; }
};

#if TOLVANE_COVERAGE_IMAGES
constexpr bool kCoverageImages = true;
#else
constexpr bool kCoverageImages = false;
#endif

// Whether the image holds clang's profile counters (a section "__llvm_prf_cnts").
bool HasProfileCounters(const Bytes &bytes, const Elf64_Ehdr &header, const std::vector<Elf64_Shdr> &sections) {
  if (header.e_shstrndx >= sections.size()) return false;
  const Elf64_Shdr &names = sections[header.e_shstrndx];
  if (!bytes.Holds(names.sh_offset, names.sh_size)) return false;
  static constexpr char kCounters[] = "__llvm_prf_cnts";
  for (const Elf64_Shdr &s : sections)
    if (s.sh_name < names.sh_size && names.sh_size - s.sh_name >= sizeof kCounters &&
        std::memcmp(bytes.data.data() + names.sh_offset + s.sh_name, kCounters, sizeof kCounters) == 0)
      return true;
  return false;
}

std::optional<std::string> ElfProblem(const std::vector<uint8_t> &data) {
  Bytes bytes{data};
  Elf64_Ehdr header{};
  if (!bytes.Get(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return "is not an ELF shared object (a host image is the driver built for this machine)";
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != EM_X86_64)
    return "is an ELF file for another machine, not an x86-64 host image";
  if (header.e_type != ET_DYN) return "is an ELF file but not a shared object";
  if (header.e_shentsize != sizeof(Elf64_Shdr) || !bytes.Holds(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr)))
    return "has no readable section table";

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) bytes.Get(header.e_shoff + i * sizeof(Elf64_Shdr), sections[i]);
  // The coverage build's images carry the profile runtime, which needs the C library and a
  // constructor; that build alone takes such an image.
  const bool profiled = kCoverageImages && HasProfileCounters(bytes, header, sections);
  const Elf64_Shdr *dynsym = nullptr, *dynamic = nullptr;
  for (const Elf64_Shdr &s : sections) {
    if (s.sh_type == SHT_DYNSYM) dynsym = &s;
    if (s.sh_type == SHT_DYNAMIC) dynamic = &s;
    if ((s.sh_type == SHT_INIT_ARRAY || s.sh_type == SHT_PREINIT_ARRAY) && s.sh_size != 0 && !profiled)
      return "has constructors, which would run as it loads; the driver has none";
  }
  if (dynsym == nullptr || dynsym->sh_link >= sections.size() || dynsym->sh_entsize != sizeof(Elf64_Sym) ||
      !bytes.Holds(dynsym->sh_offset, dynsym->sh_size))
    return "has no dynamic symbol table";
  const Elf64_Shdr &strings = sections[dynsym->sh_link];
  if (!bytes.Holds(strings.sh_offset, strings.sh_size)) return "has no readable symbol names";

  if (dynamic != nullptr && bytes.Holds(dynamic->sh_offset, dynamic->sh_size)) {
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      bytes.Get(dynamic->sh_offset + at, entry);
      if (entry.d_tag == DT_NULL) break;
      if (profiled) continue;
      if (entry.d_tag == DT_NEEDED) return "needs other libraries; a host image of the driver stands alone";
      if (entry.d_tag == DT_INIT || entry.d_tag == DT_INIT_ARRAY || entry.d_tag == DT_PREINIT_ARRAY)
        return "has constructors, which would run as it loads; the driver has none";
    }
  }

  auto name_of = [&](const Elf64_Sym &symbol) -> std::string {
    if (symbol.st_name >= strings.sh_size) return {};
    const char *start = reinterpret_cast<const char *>(data.data() + strings.sh_offset + symbol.st_name);
    return std::string(start, strnlen(start, strings.sh_size - symbol.st_name));
  };
  std::set<std::string> defined;
  uint64_t count = dynsym->sh_size / sizeof(Elf64_Sym);
  for (uint64_t i = 1; i < count; ++i) {  // symbol 0 is the null symbol
    Elf64_Sym symbol{};
    bytes.Get(dynsym->sh_offset + i * sizeof(Elf64_Sym), symbol);
    std::string name = name_of(symbol);
    if (symbol.st_shndx == SHN_UNDEF && profiled) continue;
    if (symbol.st_shndx == SHN_UNDEF)
      return "leaves " + (name.empty() ? std::string("a symbol") : name) +
             " undefined; a host image of the driver defines everything it uses";
    defined.insert(name);
  }
  for (const char *needed : {"ImageEntryPoint", HOST_HARDWARE_SYMBOL})
    if (defined.count(needed) == 0) return std::string("is a library without ") + needed + ", not a host image of the driver";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ImageProblem(const std::string &path) {
  std::string error;
  std::vector<uint8_t> data;
  std::optional<InputFile> file = InputFile::Open(path, kMaxImageFileSize, "the 64 MiB an image may have", error);
  if (!file || !file->ReadAll(data, error)) return error;
  // A shipping image is only parsed, never run, until the PE loader has validated it whole.
  if (IsEfiImagePath(path)) {
    ShippingImage image;
    return ReadShippingImage(data, path, &image);
  }
  return ElfProblem(data);
}

}  // namespace sim
