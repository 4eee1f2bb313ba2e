// PI SMM interfaces: EFI_SMM_BASE2_PROTOCOL, the SMM system table and its SMI handler services,
// EFI_SMM_ACCESS2_PROTOCOL with its SMRAM descriptors, EFI_SMM_COMMUNICATION_PROTOCOL.
#pragma once

#include "platform/uefi/system_table.h"

struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_BASE2_PROTOCOL;

struct EFI_SMM_BASE2_PROTOCOL {
  // The status tells only whether the query worked; the answer itself is in InSmram.
  EFI_STATUS(EFIAPI *InSmm)(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  // The table it returns is for code running in SMM, so InSmm is the call to make first.
  EFI_STATUS(EFIAPI *GetSmstLocation)(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);

typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

typedef VOID *EFI_SMM_SERVICE;  // members the driver never calls

// An SMI handler: CommBuffer is the message behind the communication header, *CommBufferSize its
// length.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, CONST VOID *Context,
                                                         VOID *CommBuffer, UINTN *CommBufferSize);

struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_SERVICE Read;
  EFI_SMM_SERVICE Write;
};
// Four pointers embedded by value, which is why SmmIo takes up offsets 48 to 79 of the system
// table.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_SERVICE SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_STATUS(EFIAPI *SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *SmmFreePool)(VOID *Buffer);
  EFI_STATUS(EFIAPI *SmmAllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_SMM_SERVICE SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_STATUS(EFIAPI *SmmInstallProtocolInterface)(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_SMM_SERVICE SmmUninstallProtocolInterface;
  EFI_SMM_SERVICE SmmHandleProtocol;
  EFI_STATUS(EFIAPI *SmmRegisterProtocolNotify)(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                VOID **Registration);
  EFI_SMM_SERVICE SmmLocateHandle;
  EFI_STATUS(EFIAPI *SmmLocateProtocol)(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // Runs the handlers registered for HandlerType on the message CommBuffer, as an SMI would.
  EFI_STATUS(EFIAPI *SmiManage)(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize);
  EFI_STATUS(EFIAPI *SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType,
                                         EFI_HANDLE *DispatchHandle);
  EFI_STATUS(EFIAPI *SmiHandlerUnRegister)(EFI_HANDLE DispatchHandle);
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);

// One range of SMRAM as EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities reports it.
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

#define EFI_SMRAM_OPEN 0x00000001ULL
#define EFI_SMRAM_CLOSED 0x00000002ULL
#define EFI_SMRAM_LOCKED 0x00000004ULL

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_SERVICE Open;
  EFI_SMM_SERVICE Close;
  EFI_SMM_SERVICE Lock;
  // EFI_BUFFER_TOO_SMALL with *SmramMapSize set to the bytes needed when the map does not fit.
  EFI_STATUS(EFIAPI *GetCapabilities)(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                      EFI_SMRAM_DESCRIPTOR *SmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33);
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  // CommSize carries the size of the whole buffer in, header included, and the size of the
  // returned data out.
  EFI_STATUS(EFIAPI *Communicate)(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                  UINTN *CommSize);
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);

#pragma pack(push, 1)
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  // Counts the data only, without this header: a 16-byte message needs a buffer of 24 + 16 = 40
  // bytes.
  UINTN MessageLength;
  // Stands for data of variable length. Because of this one byte sizeof gives 25, so buffer sizes
  // must start from the offset of Data, 24.
  UINT8 Data[1];
};
#pragma pack(pop)
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);
