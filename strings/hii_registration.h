// Registration of the string package lists in the HII database.
#pragma once

#include "platform/protocols/hii.h"
#include "platform/uefi/system_table.h"

extern "C" {
extern EFI_HII_STRING_PROTOCOL *mHiiString;
extern EFI_HII_DATABASE_PROTOCOL *mHiiDatabase;

// Always EFI_SUCCESS; either pointer stays null when its protocol is absent.
EFI_STATUS LocateHiiProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Builds one package list of the packages of every blob, up to a null blob pointer, and registers
// it for DriverHandle. Null when nothing was registered.
EFI_HII_HANDLE RegisterStringPackageList(CONST EFI_GUID *PackageListGuid, EFI_HANDLE DriverHandle,
                                         CONST VOID *Blob, ...);
// Always EFI_SUCCESS.
EFI_STATUS RegisterStringPackagesA(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// EFI_ABORTED when list B was not registered; the identity strings are then left alone.
EFI_STATUS RegisterStringPackagesB(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}
