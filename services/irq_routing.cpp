#include "services/irq_routing.h"

#include "base/memory.h"
#include "base/pool.h"
#include "platform/guids.h"
#include "services/pcd_access.h"
#include "platform/protocols/pcd_tokens.h"

namespace {

// The platform tables passed on as they are, in the order of their out-parameters, each with the
// size of its entries as a power of two.
struct PLATFORM_TABLE {
  UINT32 Token;
  UINT8 EntrySizeShift;
};
CONST PLATFORM_TABLE mPlatformTables[] = {{PCD_IRQ_TABLE_DWORD, 2}, {PCD_IRQ_TABLE_WORD, 1}, {PCD_IRQ_TABLE_BYTE, 0}};
#define PLATFORM_TABLE_COUNT (sizeof(mPlatformTables) / sizeof(mPlatformTables[0]))

}  // namespace

extern "C" {

// Without the configuration database every table is null with a count of 0, and the routing
// table holds the header only.
EFI_STATUS EFIAPI GetIrqRoutingInformation(VOID **Table4, UINT8 *Count4, VOID **Table2, UINT8 *Count2,
                                           VOID **Table1, UINT8 *Count1, IRQ_ROUTING_RECORD **Record) {
  CONST EFI_GUID *Space = &gIrqRoutingTokenSpaceGuid;
  VOID **Tables[PLATFORM_TABLE_COUNT] = {Table4, Table2, Table1};
  UINT8 *Counts[PLATFORM_TABLE_COUNT] = {Count4, Count2, Count1};
  // A caller that leaves out a result would have the service write through null.
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index < PLATFORM_TABLE_COUNT; Index++) {
    if (Tables[Index] == nullptr || Counts[Index] == nullptr) return EFI_INVALID_PARAMETER;
  }

  // The counts are 8 bits wide: larger tables are reported modulo 256.
  for (UINTN Index = 0; Index < PLATFORM_TABLE_COUNT; Index++) {
    UINTN Token = mPlatformTables[Index].Token;
    *Tables[Index] = PcdGetPtr(Space, Token);
    *Counts[Index] = (UINT8)(PcdGetSize(Space, Token) >> mPlatformTables[Index].EntrySizeShift);
  }

  IRQ_ROUTING_RECORD *Routing = (IRQ_ROUTING_RECORD *)PoolAllocateZeroed(sizeof(IRQ_ROUTING_RECORD));
  *Record = Routing;
  if (Routing == nullptr) return EFI_UNSUPPORTED;

  UINT64 SlotCount = PcdGetSize(Space, PCD_IRQ_SLOT_ENTRIES) / PIR_SLOT_ENTRY_SIZE;
  UINT8 *Table = (UINT8 *)PoolAllocateZeroed(sizeof(PIR_TABLE_HEADER) + SlotCount * PIR_SLOT_ENTRY_SIZE);
  if (Table == nullptr) {
    // The caller must not be left holding the freed record.
    PoolRelease(Routing);
    *Record = nullptr;
    return EFI_UNSUPPORTED;
  }

  // The block is zero-filled, so only the header's non-zero fields are written; its table size and
  // checksum stay 0.
  PIR_TABLE_HEADER *Header = (PIR_TABLE_HEADER *)Table;
  Header->Signature = PIR_SIGNATURE;
  Header->Version = PIR_VERSION;
  Header->CompatibleVendorId = PIR_ROUTER_VENDOR_ID;
  Header->CompatibleDeviceId = PIR_ROUTER_DEVICE_ID;
  Routing->Table = Table;
  // Only whole slot entries are copied; a trailing partial entry of the value is dropped.
  CONST VOID *SlotEntries = PcdGetPtr(Space, PCD_IRQ_SLOT_ENTRIES);
  if (SlotEntries == nullptr) SlotCount = 0;
  MemoryCopy(Table + sizeof(PIR_TABLE_HEADER), SlotEntries, SlotCount * PIR_SLOT_ENTRY_SIZE);
  Routing->SlotEntries = Table + sizeof(PIR_TABLE_HEADER);
  Routing->SlotCount = SlotCount;
  Routing->PlatformData = PcdGetPtr(Space, PCD_IRQ_PLATFORM_DATA);
  return EFI_SUCCESS;
}
}
