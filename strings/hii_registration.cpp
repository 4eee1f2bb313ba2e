#include "strings/hii_registration.h"

#include <stdarg.h>

#include "base/guid_ascii.h"
#include "base/memory.h"
#include "base/pool.h"
#include "base/protocol_lookup.h"
#include "platform/guids.h"
#include "strings/identity_strings.h"
#include "strings/string_packages.h"

namespace {

// The end-of-list package: an EFI_HII_PACKAGE_HEADER of length 4 and type 0xDF, bytes 04 00 00 DF.
constexpr UINT32 END_PACKAGE = sizeof(EFI_HII_PACKAGE_HEADER) | (UINT32)EFI_HII_PACKAGE_END << 24;
constexpr UINT32 BLOB_LENGTH_SIZE = 4;

// The package bytes a blob carries behind its length field.
UINT32 PackageBytesOf(CONST VOID *Blob) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Blob;
  return ((UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24)) -
         BLOB_LENGTH_SIZE;
}

// One blob's packages as a list for the image. Registration and the identity strings need both
// protocols: without the string protocol nothing is registered here, and RegisterStringPackageList
// registers nothing without the database.
EFI_HII_HANDLE RegisterBlob(CONST EFI_GUID *PackageListGuid, EFI_HANDLE ImageHandle, CONST VOID *Blob) {
  if (mHiiString == nullptr) return nullptr;
  return RegisterStringPackageList(PackageListGuid, ImageHandle, Blob, (CONST VOID *)nullptr);
}

}  // namespace

extern "C" {

EFI_HII_STRING_PROTOCOL *mHiiString;
EFI_HII_DATABASE_PROTOCOL *mHiiDatabase;

EFI_STATUS LocateHiiProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mHiiString = (EFI_HII_STRING_PROTOCOL *)LocateProtocolInterface(&gEfiHiiStringProtocolGuid);
  mHiiDatabase = (EFI_HII_DATABASE_PROTOCOL *)LocateProtocolInterface(&gEfiHiiDatabaseProtocolGuid);
  return EFI_SUCCESS;
}

EFI_HII_HANDLE RegisterStringPackageList(CONST EFI_GUID *PackageListGuid, EFI_HANDLE DriverHandle,
                                         CONST VOID *Blob, ...) {
  if (mHiiDatabase == nullptr) return nullptr;

  // No blob at all carries no package bytes either.
  UINT32 PackageBytes = 0;
  va_list Blobs;
  va_start(Blobs, Blob);
  for (CONST VOID *Next = Blob; Next != nullptr; Next = va_arg(Blobs, CONST VOID *)) {
    PackageBytes += PackageBytesOf(Next);
  }
  va_end(Blobs);
  if (PackageBytes == 0) return nullptr;

  UINT32 Size = PackageBytes + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(END_PACKAGE);
  EFI_HII_PACKAGE_LIST_HEADER *List = (EFI_HII_PACKAGE_LIST_HEADER *)PoolAllocateZeroed(Size);
  if (List == nullptr) return nullptr;
  GuidCopy(&List->PackageListGuid, PackageListGuid);
  List->PackageLength = Size;

  UINT8 *Cursor = (UINT8 *)(List + 1);
  va_start(Blobs, Blob);
  for (CONST VOID *Next = Blob; Next != nullptr; Next = va_arg(Blobs, CONST VOID *)) {
    UINT32 Length = PackageBytesOf(Next);
    MemoryCopy(Cursor, (CONST UINT8 *)Next + BLOB_LENGTH_SIZE, Length);
    Cursor += Length;
  }
  va_end(Blobs);
  // Behind packages of any length: one unaligned little-endian store of its four bytes.
  __builtin_memcpy(Cursor, &END_PACKAGE, sizeof(END_PACKAGE));

  EFI_HII_HANDLE Handle = nullptr;
  if (EFI_ERROR(mHiiDatabase->NewPackageList(mHiiDatabase, List, DriverHandle, &Handle))) Handle = nullptr;
  // The database keeps its own copy.
  PoolRelease(List);
  return Handle;
}

EFI_STATUS RegisterStringPackagesA(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RegisterBlob(&gStringPackageListAGuid, ImageHandle, &mStringPackageBlobA);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterStringPackagesB(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HII_HANDLE Handle = RegisterBlob(&gStringPackageListBGuid, ImageHandle, &mStringPackageBlobB);
  if (Handle == nullptr) return EFI_ABORTED;
  SetIdentityStrings(Handle);
  return EFI_SUCCESS;
}
}
