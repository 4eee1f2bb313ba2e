// Legacy interrupt routing information as the chipset services protocol hands it out (slot 11):
// the "$PIR" routing table header and the routing record the caller owns.
#pragma once

#include "platform/uefi/base_types.h"

#define PIR_SIGNATURE 0x52495024u  // "$PIR", first byte lowest
#define PIR_VERSION 0x0100u
#define PIR_ROUTER_VENDOR_ID 0x8086u
#define PIR_ROUTER_DEVICE_ID 0x122Eu
#define PIR_SLOT_ENTRY_SIZE 16u

// The header of a PCI IRQ routing table, version 1.0. The table size and checksum stay 0: the
// entry count travels in the routing record instead.
struct PIR_TABLE_HEADER {
  UINT32 Signature;
  UINT16 Version;
  UINT16 TableSize;
  UINT8 RouterBus;
  UINT8 RouterDevFunc;  // device 7:3, function 2:0
  UINT16 ExclusiveIrqs;
  UINT16 CompatibleVendorId;
  UINT16 CompatibleDeviceId;
  UINT32 MiniportData;
  UINT8 Reserved[11];
  UINT8 Checksum;
};
static_assert(sizeof(PIR_TABLE_HEADER) == 32);
static_assert(offsetof(PIR_TABLE_HEADER, Version) == 4);
static_assert(offsetof(PIR_TABLE_HEADER, TableSize) == 6);
static_assert(offsetof(PIR_TABLE_HEADER, RouterBus) == 8);
static_assert(offsetof(PIR_TABLE_HEADER, RouterDevFunc) == 9);
static_assert(offsetof(PIR_TABLE_HEADER, ExclusiveIrqs) == 10);
static_assert(offsetof(PIR_TABLE_HEADER, CompatibleVendorId) == 12);
static_assert(offsetof(PIR_TABLE_HEADER, CompatibleDeviceId) == 14);
static_assert(offsetof(PIR_TABLE_HEADER, MiniportData) == 16);
static_assert(offsetof(PIR_TABLE_HEADER, Reserved) == 20);
static_assert(offsetof(PIR_TABLE_HEADER, Checksum) == 31);

// Handed to the caller, who owns it and the routing table it points at.
struct IRQ_ROUTING_RECORD {
  VOID *Table;         // the "$PIR" header, followed by the slot entries
  VOID *SlotEntries;   // 32 bytes into Table
  UINT64 SlotCount;
  UINT64 Reserved[2];
  VOID *PlatformData;  // into the configuration database; not the caller's to free
};
static_assert(sizeof(IRQ_ROUTING_RECORD) == 48);
static_assert(offsetof(IRQ_ROUTING_RECORD, Table) == 0);
static_assert(offsetof(IRQ_ROUTING_RECORD, SlotEntries) == 8);
static_assert(offsetof(IRQ_ROUTING_RECORD, SlotCount) == 16);
static_assert(offsetof(IRQ_ROUTING_RECORD, Reserved) == 24);
static_assert(offsetof(IRQ_ROUTING_RECORD, PlatformData) == 40);

