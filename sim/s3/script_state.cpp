#include "sim/s3/script_state.h"

#include "platform/guids.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/smm.h"
#include "sim/guest_memory.h"

namespace sim {

namespace {

BootScriptState *StateRecord(World &world, UINTN token) {
  auto *pcd = world.Find<PcdDatabase>();
  if (pcd == nullptr || !pcd->Has(gBootScriptTokenSpaceGuid, token)) return nullptr;
  return GuestObject<BootScriptState>(world, pcd->Get64(gBootScriptTokenSpaceGuid, token));
}

}  // namespace

BootScriptState *SharedScriptState(World &world) { return StateRecord(world, PCD_BOOT_SCRIPT_STATE); }

BootScriptState *ScriptStateInUse(World &world) {
  SmmCore *smm = world.Find<SmmCore>();
  BootScriptState *copy = StateRecord(world, PCD_BOOT_SCRIPT_SMM_STATE);
  if (smm != nullptr && copy != nullptr && copy->InSmram == 1 &&
      smm->smram().Overlaps(reinterpret_cast<uint64_t>(copy), sizeof(BootScriptState)))
    return copy;
  return SharedScriptState(world);
}

}  // namespace sim
