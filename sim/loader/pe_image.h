// PE32+ images as a firmware core takes them: the headers validated before anything is mapped, a
// fresh copy of the sections mapped below 4 GiB with each section's own protection, the base
// relocations applied. Only what a DXE boot service driver without imports needs is accepted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PeSection {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;  // bytes in memory; the tail past the raw data is zero
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
};

struct PeRelocation {
  uint32_t rva;  // the 64-bit field to add the load delta to
};

// What the validation found: everything the mapping needs, so mapping cannot fail half way on
// anything the file says.
struct PeLayout {
  uint64_t image_base = 0;  // the base the image was linked for
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t entry_point = 0;  // RVA
  std::vector<PeSection> sections;
  std::vector<PeRelocation> relocations;
};

// Validates `file`; on a refusal returns false with the reason in `error`.
bool ParsePeImage(const std::vector<uint8_t> &file, PeLayout *layout, std::string *error);

// A mapped, relocated copy of an image. The mapping lives as long as the object.
class PeMapping {
 public:
  PeMapping() = default;
  ~PeMapping();
  PeMapping(const PeMapping &) = delete;
  PeMapping &operator=(const PeMapping &) = delete;

  // Maps `file` as `layout` describes it below 4 GiB, writes each patch byte (the simulator's own
  // breakpoints) before the protections are set, and aborts only when the host refuses memory.
  struct Patch {
    uint32_t rva;
    uint8_t byte;
  };
  void Map(const std::vector<uint8_t> &file, const PeLayout &layout, const std::vector<Patch> &patches = {});
  uintptr_t base() const { return reinterpret_cast<uintptr_t>(base_); }
  size_t size() const { return size_; }

 private:
  void *base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace sim
