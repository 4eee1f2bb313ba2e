/*
 * Publishes the platform settings protocol. Its Settings pointer leads into this object's own
 * block, so bytes set after Install are visible through the interface too.
 */
#include "sim/firmware/platform_settings.h"

#include "platform/guids.h"

namespace sim {

PlatformSettings::PlatformSettings(World &world) : world_(world) {
  protocol_.Revision = 1;
  protocol_.Settings = block_.data();
}

EFI_STATUS PlatformSettings::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  handle_ = world_.firmware().NewHandle("platform settings");
  return world_.firmware().InstallProtocol(&handle_, gPlatformSettingsProtocolGuid, &protocol_);
}

}  // namespace sim
