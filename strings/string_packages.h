// The two package blobs registered at load: a little-endian u32 with the blob's total length, then
// the string packages en-US, fr-FR, zh-TW and ja-JP.
#pragma once

#include "strings/string_package_builder.h"

#define STRING_PACKAGE_BLOB_A_LENGTH 0x4027
#define STRING_PACKAGE_BLOB_B_LENGTH 0x0B19

static_assert(sizeof(STRING_PACKAGE_BLOB<STRING_PACKAGE_BLOB_A_LENGTH>) == STRING_PACKAGE_BLOB_A_LENGTH);
static_assert(sizeof(STRING_PACKAGE_BLOB<STRING_PACKAGE_BLOB_B_LENGTH>) == STRING_PACKAGE_BLOB_B_LENGTH);
static_assert(alignof(STRING_PACKAGE_BLOB<STRING_PACKAGE_BLOB_A_LENGTH>) == 1);

extern "C" {
extern CONST STRING_PACKAGE_BLOB<STRING_PACKAGE_BLOB_A_LENGTH> mStringPackageBlobA;
extern CONST STRING_PACKAGE_BLOB<STRING_PACKAGE_BLOB_B_LENGTH> mStringPackageBlobB;
}
