// SMM mode: entries on the SMRAM stack, and the check that SMM code leaves other owners' SMRAM
// as it found it.
#include <ucontext.h>

#include <algorithm>
#include <cstring>

#include "sim/firmware/smm.h"
#include "sim/hex.h"

namespace sim {

// ---- SMM mode ----------------------------------------------------------------------------------

namespace {

struct SmmCall {
  const std::function<void()> *code;
  ucontext_t caller;
};

void RunSmmCall(unsigned high, unsigned low) {
  auto *call = reinterpret_cast<SmmCall *>((static_cast<uintptr_t>(high) << 32) | low);
  (*call->code)();
}

}  // namespace

void SmmCore::Snapshot(Frame &frame) {
  frame.foreign.clear();
  for (const PoolBlock &block : smram_.Live()) {
    if (block.owner == frame.owner) continue;
    bool published = std::any_of(smm_protocols_.begin(), smm_protocols_.end(), [&](const SmmProtocol &p) {
      auto at = reinterpret_cast<uint64_t>(p.interface);
      return at >= block.address && at < block.address + block.size;
    });
    if (published) continue;
    const auto *bytes = reinterpret_cast<const uint8_t *>(block.address);
    frame.foreign.emplace_back(block, std::vector<uint8_t>(bytes, bytes + block.size));
  }
}

void SmmCore::CheckFrame(Frame &frame) {
  std::vector<PoolBlock> live = smram_.Live();
  for (const auto &entry : frame.foreign) {
    // Named apart: a lambda cannot capture a structured binding in every compiler the tree builds with.
    const PoolBlock &block = entry.first;
    const std::vector<uint8_t> &bytes = entry.second;
    // A block freed (and perhaps handed out again) since is no longer the one that was seen.
    bool same = std::any_of(live.begin(), live.end(), [&](const PoolBlock &b) {
      return b.address == block.address && b.size == block.size && b.owner == block.owner;
    });
    if (!same || bytes.empty() || std::memcmp(bytes.data(), reinterpret_cast<const void *>(block.address), bytes.size()) == 0)
      continue;
    size_t first = 0;
    while (bytes[first] == reinterpret_cast<const uint8_t *>(block.address)[first]) ++first;
    world_.GuestError("SMM", frame.owner + " wrote into SMRAM it does not own: the block of " + block.owner + " at " +
                                 Hex(block.address) + " changed at offset " + std::to_string(first));
  }
  Snapshot(frame);
}

void SmmCore::RunOnSmramStack(const std::function<void()> &code) {
  SmmCall call{&code, {}};
  ucontext_t smm{};
  getcontext(&smm);
  smm.uc_stack.ss_sp = smram_.stack_base();
  smm.uc_stack.ss_size = Smram::kStackSize;
  smm.uc_link = &call.caller;
  auto address = reinterpret_cast<uintptr_t>(&call);
  makecontext(&smm, reinterpret_cast<void (*)()>(RunSmmCall), 2, static_cast<unsigned>(address >> 32),
              static_cast<unsigned>(address));
  on_smram_stack_ = true;
  swapcontext(&call.caller, &smm);
  on_smram_stack_ = false;
}

void SmmCore::EnterSmm(const std::function<void()> &code) {
  ++smm_depth_;
  code();
  --smm_depth_;
}

void SmmCore::RunInSmm(const std::function<void()> &code, const std::string &owner) {
  bool frame = !owner.empty() && (frames_.empty() || frames_.back().owner != owner);
  if (frame) {
    // What the code outside wrote so far is its own doing; from here on it is this owner's.
    for (Frame &outer : frames_) CheckFrame(outer);
    frames_.push_back(Frame{owner, {}});
    Snapshot(frames_.back());
  }
  ++smm_depth_;
  if (on_smram_stack_)
    code();
  else
    RunOnSmramStack(code);
  --smm_depth_;
  if (frame) {
    CheckFrame(frames_.back());
    frames_.pop_back();
    // The inner owner's writes to its own blocks are not the outer code's.
    for (Frame &outer : frames_) Snapshot(outer);
  }
}

}  // namespace sim
