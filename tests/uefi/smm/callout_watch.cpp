// A DXE driver of the tests that watches for SMM code calling boot services: dispatched once the
// SMM access protocol reports the SMRAM map, it puts wrappers into the boot services table that
// count every call whose return address lies in SMRAM, apart for calls made once DXE SMM
// ready-to-lock was installed. SMM code may call boot services from its entry point; after the
// lock it must not, and on this core a call made in an SMM ready-to-lock notification still
// succeeds, so nothing but a watch like this shows it. Published on a protocol of its own for
// the checker run from the shell.
#include "platform/guids.h"
#include "platform/protocols/smm.h"
#include "tests/uefi/smm/smm_messages.h"
#include "tests/uefi/support/checks.h"

using namespace uefi_test;

namespace {

TEST_CALLOUT_RECORD mRecord;
EFI_SMRAM_DESCRIPTOR mSmram[8];
UINTN mSmramCount;
EFI_BOOT_SERVICES mFirmware;  // the members as the firmware had them

BOOLEAN FromSmram(UINT64 Caller) {
  for (UINTN i = 0; i < mSmramCount; ++i) {
    if (Caller >= mSmram[i].CpuStart && Caller < mSmram[i].CpuStart + mSmram[i].PhysicalSize) return TRUE;
  }
  return FALSE;
}

VOID Seen(UINT32 Service, UINT64 Caller) {
  if (!FromSmram(Caller)) return;
  VOID *Interface = nullptr;
  BOOLEAN Locked = !EFI_ERROR(mFirmware.LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface));
  if (!Locked) {
    ++mRecord.BeforeLock;
    return;
  }
  if (mRecord.AfterLock < TEST_CALLOUT_MAX) {
    mRecord.Calls[mRecord.AfterLock].Service = Service;
    mRecord.Calls[mRecord.AfterLock].Caller = Caller;
  }
  ++mRecord.AfterLock;
}

#define CALLER() ((UINT64)(UINTN)__builtin_return_address(0))

__attribute__((noinline)) EFI_STATUS EFIAPI WatchedLocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration,
                                                                   VOID **Interface) {
  Seen(TEST_CALLOUT_LOCATE_PROTOCOL, CALLER());
  return mFirmware.LocateProtocol(Protocol, Registration, Interface);
}
__attribute__((noinline)) EFI_STATUS EFIAPI WatchedHandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                                   VOID **Interface) {
  Seen(TEST_CALLOUT_HANDLE_PROTOCOL, CALLER());
  return mFirmware.HandleProtocol(Handle, Protocol, Interface);
}
__attribute__((noinline)) EFI_STATUS EFIAPI WatchedAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                                  UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  Seen(TEST_CALLOUT_ALLOCATE_PAGES, CALLER());
  return mFirmware.AllocatePages(Type, MemoryType, Pages, Memory);
}
__attribute__((noinline)) EFI_STATUS EFIAPI WatchedFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  Seen(TEST_CALLOUT_FREE_PAGES, CALLER());
  return mFirmware.FreePages(Memory, Pages);
}
__attribute__((noinline)) EFI_STATUS EFIAPI WatchedAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Seen(TEST_CALLOUT_ALLOCATE_POOL, CALLER());
  return mFirmware.AllocatePool(PoolType, Size, Buffer);
}
__attribute__((noinline)) EFI_STATUS EFIAPI WatchedFreePool(VOID *Buffer) {
  Seen(TEST_CALLOUT_FREE_POOL, CALLER());
  return mFirmware.FreePool(Buffer);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  mRecord.Signature = TEST_CALLOUT_SIGNATURE;
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  UINTN Size = sizeof(mSmram);
  EFI_STATUS s = gBoot->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&Access);
  if (!EFI_ERROR(s)) s = Access->GetCapabilities(Access, &Size, mSmram);
  if (EFI_ERROR(s)) return s;
  mSmramCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
  mFirmware = *gBoot;
  EFI_TPL Old = gBoot->RaiseTPL(TPL_HIGH_LEVEL);
  gBoot->LocateProtocol = WatchedLocateProtocol;
  gBoot->HandleProtocol = WatchedHandleProtocol;
  gBoot->AllocatePages = WatchedAllocatePages;
  gBoot->FreePages = WatchedFreePages;
  gBoot->AllocatePool = WatchedAllocatePool;
  gBoot->FreePool = WatchedFreePool;
  gBoot->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  mFirmware.CalculateCrc32(gBoot, gBoot->Hdr.HeaderSize, &Crc);
  gBoot->Hdr.CRC32 = Crc;
  gBoot->RestoreTPL(Old);
  mRecord.Watching = TRUE;
  EFI_HANDLE Handle = nullptr;
  return mFirmware.InstallProtocolInterface(&Handle, &gTestCalloutRecordGuid, EFI_NATIVE_INTERFACE, &mRecord);
}
