// Lookup in the UEFI configuration table.
#pragma once

#include "platform/uefi/system_table.h"

extern "C" {
// Stores the table of the first entry whose GUID matches, or null and EFI_NOT_FOUND.
EFI_STATUS FindConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table);
}
