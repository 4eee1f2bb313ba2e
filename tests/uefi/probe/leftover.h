// The protocol that the probe's leftover driver leaves behind at unload.
#pragma once

#include "platform/guids.h"

inline constexpr EFI_GUID kLeftoverProtocolGuid = MakeGuid("6D1E0F3A-52B4-4C8E-9A17-3F0B8C2D4E61");
inline constexpr UINT64 kLeftoverMarker = 0x7265766F7466654CULL;  // "Leftover"
