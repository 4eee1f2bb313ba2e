#include "tools/session.h"

#include "platform/protocols/flash_device.h"
#include "sim/boards/board_file.h"
#include "sim/boards/default_board.h"
#include "tools/format.h"
#include "tools/services.h"

namespace tool {

std::optional<BoardChoice> ChooseBoard(const std::string &file, std::ostream &err) {
  if (file.empty()) return BoardChoice{sim::DefaultBoardConfig(), ""};  // --board not given
  sim::BoardFileResult result = sim::LoadBoardFile(file);
  CheckBoardServices(result);
  if (result.problems.size() == 1) {
    err << "tolvane-sim: " << result.problems[0].ToString() << "\n";
    return std::nullopt;
  }
  // The first problem, on one line like every other refusal; board check lists them all.
  if (!result.ok()) {
    err << "tolvane-sim: " << result.problems[0].ToString() << " (and " << result.problems.size() - 1
        << " more problems; tolvane-sim board check lists them all)\n";
    return std::nullopt;
  }
  return BoardChoice{std::move(*result.config), file};
}

BootRun::BootRun(const BoardChoice &board) : board_(board), world_(std::make_unique<sim::World>()) {
  sim::AssembledBoard assembled;
  // The built-in board is built by its own code, so the tool runs exactly what the tests run.
  if (board_.builtin())
    sim::BuildDefaultBoard(*world_);
  else
    assembled = sim::AssembleBoard(*world_, board_.config);
  // Taken once the board is built and before the load, so entries the board itself adds count as
  // already present.
  configuration_before_ = world_->firmware().configuration_table();

  image_ = &world_->loader().Load(sim::LoadOptions{.path = sim::BoardImagePath(board_.config)});
  // Read after the load, so the measured span covers the entry alone.
  entry_start_ns_ = world_->clock().NowNs();
  entry_status_ = image_->Start();
  entry_end_ns_ = world_->clock().NowNs();
  // InstallLate finishes before the first pass, so the clock is read after all the installs, not
  // between them.
  for (const std::string &what : assembled.InstallLate()) late_.push_back(Late{what, world_->clock().NowNs()});
}

std::string SymbolOf(const sim::LoadedImage &image, uint64_t address) {
  std::string name;
  uintptr_t start = 0;
  if (!image.SymbolAt(reinterpret_cast<const void *>(address), &name, &start)) return Hex(address);
  uint64_t offset = address - start;
  // The remainder picks the field and the quotient the element: 10 * sizeof(FLASH_DEVICE) plus the
  // offset of TypeInfo gives "[10].TypeInfo". Other fields fall through to the name plus offset.
  if (name == "mFlashDevices" && offset % sizeof(FLASH_DEVICE) == offsetof(FLASH_DEVICE, TypeInfo))
    return name + "[" + std::to_string(offset / sizeof(FLASH_DEVICE)) + "].TypeInfo";
  // Lists of record pointers, the built-in one or a platform's.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, "List") == 0 && offset % sizeof(void *) == 0)
    return name + "[" + std::to_string(offset / sizeof(void *)) + "]";
  // A list's first slot has already returned as "[0]", so the bare name is left for other symbols.
  if (offset == 0) return name;
  return name + "+" + Hex(offset);
}

}  // namespace tool
