// Every GUID the driver uses, written in the usual text form and converted at compile time.
#pragma once

#include "platform/uefi/base_types.h"

namespace guid_detail {
// Both letter cases are accepted, so 'c' and 'C' each give 12. Whatever is neither a decimal digit
// nor a lower-case a to f is computed as an upper-case letter without an error, so callers have to
// step over the hyphens themselves.
constexpr UINT32 HexDigit(char c) {
  return (c >= '0' && c <= '9') ? UINT32(c - '0') : (c >= 'a' && c <= 'f') ? UINT32(c - 'a' + 10) : UINT32(c - 'A' + 10);
}
// Reads exactly the given number of characters, most significant first, and does not look for the
// end of the string. Eight digits fill the UINT32; with more, the leading ones would be shifted
// out.
constexpr UINT32 Hex(const char *s, int digits) {
  UINT32 v = 0;
  // For "11D2" the value grows as 0x1, 0x11, 0x11D, 0x11D2.
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace guid_detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" to the UEFI layout (u32, u16, u16, 8 bytes).
constexpr EFI_GUID MakeGuid(const char (&t)[37]) {
  using guid_detail::Hex;
  // The offsets step over the hyphens at 8, 13, 18 and 23. The first three groups become integers,
  // stored in the processor's byte order, while the last two are taken as byte pairs in text
  // order: "8E3F-00A0C969723B" gives 8E, 3F, 00, A0 and so on. The parameter type admits only 36
  // characters and the terminator, so a text with a digit missing does not compile.
  return EFI_GUID{Hex(t, 8), UINT16(Hex(t + 9, 4)), UINT16(Hex(t + 14, 4)),
                  {UINT8(Hex(t + 19, 2)), UINT8(Hex(t + 21, 2)), UINT8(Hex(t + 24, 2)), UINT8(Hex(t + 26, 2)),
                   UINT8(Hex(t + 28, 2)), UINT8(Hex(t + 30, 2)), UINT8(Hex(t + 32, 2)), UINT8(Hex(t + 34, 2))}};
}

// UEFI and PI interfaces.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = MakeGuid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
inline constexpr EFI_GUID gEfiComponentNameProtocolGuid = MakeGuid("107A772C-D5E1-11D4-9A46-0090273FC14D");
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid = MakeGuid("6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14");
inline constexpr EFI_GUID gEfiDriverSupportedEfiVersionProtocolGuid =
    MakeGuid("5C198761-16A8-4E69-972C-89D67954F81D");
inline constexpr EFI_GUID gEfiDxeServicesTableGuid = MakeGuid("05AD34BA-6F02-4214-952E-4DA0398E2BB9");
inline constexpr EFI_GUID gEfiPcdProtocolGuid = MakeGuid("13A3F0F6-264A-3EF0-F2E0-DEC512342F34");
inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = MakeGuid("EF9FC172-A1B2-4693-B327-6D32FC416042");
inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = MakeGuid("0FD96974-23AA-4CDC-B9CB-98D17750322A");
inline constexpr EFI_GUID gEfiPciIoProtocolGuid = MakeGuid("4CF5B200-68B8-4CA5-9EEC-B23E3F50029A");
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = MakeGuid("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");
inline constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = MakeGuid("C2702B74-800C-4131-8746-8FB5B89CE4AC");
inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = MakeGuid("C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");
inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = MakeGuid("60FF8964-E906-41D0-AFED-F241E974E08E");
inline constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid = MakeGuid("47B7FA8C-F4BD-4AF6-8200-333086F0D2C8");

// This platform's interfaces.
inline constexpr EFI_GUID gChipsetServicesProtocolGuid = MakeGuid("14AFC99E-E23E-11E1-A234-D0DF9A35C106");
inline constexpr EFI_GUID gPointerRegistrationProtocolGuid = MakeGuid("1C2E4602-E3BA-4B07-E3B8-3555A51C613A");
inline constexpr EFI_GUID gPlatformSettingsProtocolGuid = MakeGuid("FE3542FE-C1D3-4EF8-657C-8048606FF670");
inline constexpr EFI_GUID gTscFrequencyTableGuid = MakeGuid("DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687");
inline constexpr EFI_GUID gStringPackageListAGuid = MakeGuid("55F53162-7301-48A2-892D-97ECEAD6C8F2");
inline constexpr EFI_GUID gStringPackageListBGuid = MakeGuid("3B4D9B23-95AC-44F6-9FCD-0E9594586C72");

// Configuration database token spaces.
inline constexpr EFI_GUID gSataTokenSpaceGuid = MakeGuid("C51F1883-DF00-4F6A-08A0-369F6098FDAF");
inline constexpr EFI_GUID gIrqRoutingTokenSpaceGuid = MakeGuid("FFD4675E-FF47-46D9-AC24-8B331F937737");
inline constexpr EFI_GUID gBootScriptTokenSpaceGuid = MakeGuid("A1AFF049-FDEB-442A-B320-13AB4CB72BBC");

// Lock boxes and the lock box handler.
inline constexpr EFI_GUID gLockBoxCommunicationGuid = MakeGuid("2A3CFEBD-27E8-4D0A-8B79-D688C2A3E1C0");
inline constexpr EFI_GUID gScriptLockBoxGuid = MakeGuid("AEA6B965-DCF5-4311-B4B8-0F12464494D2");
inline constexpr EFI_GUID gBootTimeScriptLockBoxGuid = MakeGuid("B5AF1D7A-B8CF-4EB3-8925-A820E16B687D");
inline constexpr EFI_GUID gScriptAddressLockBoxGuid = MakeGuid("1810AB4A-2314-4DF6-81EB-67C6EC058591");
// The SMRAM copy of the boot script state record, published in the SMM protocol database by the first
// SMM instance that makes it, so later ones share it; only SMM code can install there.
inline constexpr EFI_GUID gBootScriptSmramStateGuid = MakeGuid("B91420CD-73F8-4908-860C-CB01977ADC7B");

// Checks the conversion during the build against one known text. It covers the three integer
// groups and both ends of the byte array, so a shifted offset for one of these stops compilation
// instead of yielding a GUID that matches nothing at run time.
static_assert(gChipsetServicesProtocolGuid.Data1 == 0x14AFC99E && gChipsetServicesProtocolGuid.Data2 == 0xE23E &&
              gChipsetServicesProtocolGuid.Data3 == 0x11E1 && gChipsetServicesProtocolGuid.Data4[0] == 0xA2 &&
              gChipsetServicesProtocolGuid.Data4[7] == 0x06);
