#include "base/configuration_table.h"

#include "base/firmware_tables.h"
#include "base/guid_ascii.h"

extern "C" EFI_STATUS FindConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; ++Index) {
    if (GuidEqual(&mSystemTable->ConfigurationTable[Index].VendorGuid, TableGuid)) {
      *Table = mSystemTable->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
