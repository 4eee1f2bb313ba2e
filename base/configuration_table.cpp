/*
 * Searches the firmware's configuration table linearly by GUID, which requires mSystemTable to be
 * set beforehand.
 */
#include "base/configuration_table.h"

#include "base/firmware_tables.h"
#include "base/guid_ascii.h"

extern "C" EFI_STATUS FindConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table) {
  *Table = nullptr;
  CONST EFI_CONFIGURATION_TABLE *Entry = mSystemTable->ConfigurationTable;
  // Counting down the entries left makes an empty table skip the loop.
  for (UINTN Left = mSystemTable->NumberOfTableEntries; Left != 0; --Left, ++Entry) {
    if (GuidEqual(&Entry->VendorGuid, TableGuid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
