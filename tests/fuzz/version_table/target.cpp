// The version data table: arbitrary bytes in the flash window at the table's address, read through
// ReadVersionText for every kind with an arbitrary capacity. The product image reads the table at
// 0xFFC42000 (the input, then NULs, so that every text ends inside what the input decides); a
// variant image reads it at 0xFFFFFFC0, where the input runs up to the top of the window and
// texts meet the top unterminated. Status, length and characters must equal a model of the table;
// a refused read leaves the caller's buffer alone, and the buffer ends at an inaccessible page.
#include <cstring>
#include <string>
#include <vector>

#include "sim/boards/board_config.h"
#include "sim/chipset/flash_window.h"
#include "sim/loader/loader.h"
#include "sim/world.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using ReadVersionTextFn = EFI_STATUS (*)(UINT32, UINT64 *, CHAR16 *);

constexpr uint64_t kWindowTop = 0xFFFFFFFF;
constexpr uint64_t kTextOffsets[] = {14, 39, 65};

}  // namespace

TOLVANE_FUZZ_TARGET(version_table)(const uint8_t *data, size_t size) {
  fuzz::Reader input(data, size);
  const bool at_top = input.Bool();
  uint8_t calls[6][2];
  for (auto &call : calls) {
    call[0] = input.Byte();
    call[1] = input.Byte();
  }
  std::vector<uint8_t> table = input.Rest();
  const uint64_t address = at_top ? 0xFFFFFFC0 : 0xFFC42000;
  if (at_top) {
    table.resize(kWindowTop - address + 1, 0xFF);  // up to the top; erased flash past the input
  } else {
    table.resize(std::max<size_t>(table.size() + 1, 66), 0);
    table.back() = 0;
  }

  sim::World world;
  sim::BoardConfig config = sim::DefaultBoardConfig();
  config.version_table.present = false;
  sim::AssembleBoard(world, config);
  auto *window = dynamic_cast<sim::FlashWindow *>(world.bus().DeviceAt(address));
  FUZZ_CHECK(window != nullptr, "the flash window lies under the table");
  window->WriteImage(address, table.data(), table.size());
  sim::LoadedImage &image = world.loader().Load({.path = sim::ImagePath(at_top ? "version-table-top" : "")});
  auto read = image.Function<ReadVersionTextFn>("ReadVersionText");

  for (const auto &call : calls) {
    const uint32_t kind = call[0] % 4;
    const uint64_t capacity = call[1] % 80;
    const bool null_length = call[0] == 0xFE, null_buffer = call[0] == 0xFF;
    fuzz::GuardedBuffer buffer(capacity * sizeof(CHAR16));
    std::memset(buffer.data(), 0xA5, buffer.size());
    UINT64 length = capacity;
    EFI_STATUS status = read(kind, null_length ? nullptr : &length, null_buffer ? nullptr : buffer.As<CHAR16>());
    if (null_length || null_buffer || kind > 2) {
      FUZZ_CHECK(status == EFI_INVALID_PARAMETER && length == capacity, "a refused call changes nothing");
      continue;
    }
    // The model: the text runs to its NUL; one that meets the top of the window unterminated fits no
    // buffer.
    uint64_t text = address + kTextOffsets[kind];
    uint64_t characters = 0;
    bool terminated = false;
    for (; text + characters <= kWindowTop; ++characters) {
      if (table[text + characters - address] == 0) {
        terminated = true;
        break;
      }
    }
    uint64_t needed = characters + 1;
    const std::string what = "kind " + std::to_string(kind) + " capacity " + std::to_string(capacity);
    FUZZ_CHECK(length == needed, what + ": length " + std::to_string(length) + ", the model " + std::to_string(needed));
    if (!terminated || needed > capacity) {
      FUZZ_CHECK(status == EFI_BUFFER_TOO_SMALL, what + ": too small");
      for (size_t i = 0; i < buffer.size(); ++i) FUZZ_CHECK(buffer.data()[i] == 0xA5, what + ": buffer touched");
      continue;
    }
    FUZZ_CHECK(status == EFI_SUCCESS, what + ": read");
    const CHAR16 *got = buffer.As<CHAR16>();
    for (uint64_t i = 0; i < characters; ++i)
      FUZZ_CHECK(got[i] == table[text + i - address], what + ": character " + std::to_string(i));
    FUZZ_CHECK(got[characters] == 0, what + ": the NUL");
  }
  FUZZ_CHECK(world.guest_errors().empty(), "faults of the driver:\n" + world.GuestErrorText());
}
