// The flash tests' fixture: the built-in board, with its flash part rebuilt as a test needs it,
// and the pieces of a boot's trace that tell which flash records were tried.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/protocols/flash_device.h"
#include "sim/boards/flash_board.h"
#include "sim/firmware/pointer_registration.h"
#include "tests/support/fixture.h"

namespace flash_test {

inline constexpr uint64_t kSpiBase = 0xFED01000;
inline constexpr uint64_t kJedecUnlock1 = 0xFFF05555;
inline constexpr uint64_t kFwhIdAddress = 0xFFFF0000;

// One record tried during a search, as the hardware saw it: 'S' an SPI record (its opcode menu
// programmed), 'L' a JEDEC software-ID sequence, 'F' a firmware hub read-identifier command.
struct Trial {
  char kind;
  bool id_read = false;
  uint32_t id = 0;  // SPI_DATA0 after the cycle, or the 16 bits read at the ID address
};

inline std::vector<Trial> Trials(const std::vector<sim::Access> &accesses, uint64_t spi_base = kSpiBase) {
  std::vector<Trial> trials;
  for (const sim::Access &a : accesses) {
    if (a.space != sim::AddressSpace::kMemory) continue;
    if (a.IsWrite() && a.width == 4 && a.address == spi_base + 0x9C) {
      trials.push_back({'S'});
    } else if (a.IsWrite() && a.width == 1 && a.address == kJedecUnlock1 && a.value == 0xAA) {
      trials.push_back({'L'});
    } else if (a.IsWrite() && a.width == 1 && a.address == kFwhIdAddress && a.value == 0x90) {
      trials.push_back({'F'});
    } else if (!trials.empty() && a.IsRead()) {
      Trial &t = trials.back();
      bool spi_id = t.kind == 'S' && a.width == 4 && a.address == spi_base + 0x10;
      bool window_id = t.kind != 'S' && a.width == 2 && a.address >= 0xFF000000;
      if (spi_id || window_id) {
        t.id_read = true;
        t.id = uint32_t(a.value);
      }
    }
  }
  return trials;
}

inline std::string Kinds(const std::vector<Trial> &trials) {
  std::string kinds;
  for (const Trial &t : trials) kinds += t.kind;
  return kinds;
}

class FlashTest : public test::BoardTest {
 protected:
  sim::FlashBoard &flash() { return *world().Find<sim::FlashBoard>(); }
  sim::SpiController &spi() { return flash().spi(); }
  sim::PointerRegistrationProtocol &registration() { return *world().Find<sim::PointerRegistrationProtocol>(); }
  void Configure(const sim::FlashBoardOptions &options) { sim::ConfigureFlash(world(), options); }

  static sim::LoadOptions Variant(const char *name) { return sim::LoadOptions{.path = sim::ImagePath(name)}; }

  static FLASH_DEVICE *Record(sim::LoadedImage &image, int number) {
    return &image.Variable<FLASH_DEVICE>("mFlashDevices")[number - 1];
  }
  static FLASH_DEVICE *Current(sim::LoadedImage &image) {
    return *image.Variable<FLASH_DEVICE *>("mCurrentFlashDevice");
  }
  // The accesses of a call, from a mark to now.
  std::vector<sim::Access> Since(size_t mark) { return world().trace().Since(mark); }
};

}  // namespace flash_test
