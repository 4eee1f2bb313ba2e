/*
 * Builds the two string package blobs during compilation: each blob's length is computed from its
 * rows and then sizes the array the writer must fill.
 */
#include "strings/string_packages.h"

#include "strings/package_texts.h"

static_assert(sizeof(STRING_LIST_A) / sizeof(STRING_LIST_A[0]) == 180);
static_assert(sizeof(STRING_LIST_B) / sizeof(STRING_LIST_B[0]) == 24);
// BlobLength also runs CheckDefinitions, so misnumbered rows stop the compilation here.
static_assert(string_package::BlobLength(STRING_LIST_A) == STRING_PACKAGE_BLOB_A_LENGTH);
static_assert(string_package::BlobLength(STRING_LIST_B) == STRING_PACKAGE_BLOB_B_LENGTH);

extern "C" {
constinit CONST STRING_PACKAGE_BLOB<STRING_PACKAGE_BLOB_A_LENGTH> mStringPackageBlobA =
    string_package::BuildBlob<STRING_PACKAGE_BLOB_A_LENGTH>(STRING_LIST_A);
constinit CONST STRING_PACKAGE_BLOB<STRING_PACKAGE_BLOB_B_LENGTH> mStringPackageBlobB =
    string_package::BuildBlob<STRING_PACKAGE_BLOB_B_LENGTH>(STRING_LIST_B);
}
