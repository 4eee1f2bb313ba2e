// Compile-time construction of a package blob: a little-endian u32 holding the blob's total length,
// then one UEFI HII string package per language, back to back. Every string sits in its own
// SIBT_STRING_UCS2 block; a run of IDs that a language leaves out is one SIBT_SKIP2 block, the run
// after its last string included, so every package of a list covers the same IDs.
#pragma once

#include "platform/protocols/hii.h"

// Languages of every package blob, in package order.
#define STRING_PACKAGE_LANGUAGE_COUNT 4
inline constexpr CONST CHAR8 *STRING_PACKAGE_LANGUAGES[STRING_PACKAGE_LANGUAGE_COUNT] = {"en-US", "fr-FR", "zh-TW",
                                                                                          "ja-JP"};

// One language's text of a string: a UCS-2 literal, NONE (the package skips the ID) or AS_EN_US
// (the en-US text repeated). "{W}" and "{N}" in a literal stand for the wide and narrow glyph
// control characters U+FFF1 and U+FFF0.
struct STRING_TEXT {
  CONST CHAR16 *Chars;
  BOOLEAN AsEnUs;

  // Implicit on purpose: the string tables give each language's text as a bare literal.
  // cppcheck-suppress noExplicitConstructor
  constexpr STRING_TEXT(CONST CHAR16 *Text) : Chars(Text), AsEnUs(FALSE) {}
  constexpr STRING_TEXT(CONST CHAR16 *Text, BOOLEAN SameAsEnUs) : Chars(Text), AsEnUs(SameAsEnUs) {}
};
inline constexpr STRING_TEXT NONE{nullptr, FALSE};
inline constexpr STRING_TEXT AS_EN_US{nullptr, TRUE};

// One string ID with its text in every language, in STRING_PACKAGE_LANGUAGES order.
struct STRING_DEFINITION {
  UINT16 Id;
  STRING_TEXT EnUs;
  STRING_TEXT FrFr;
  STRING_TEXT ZhTw;
  STRING_TEXT JaJp;
};

template <UINT32 Length>
struct STRING_PACKAGE_BLOB {
  UINT8 Bytes[Length];
};

namespace string_package {

// Header of every string package: the fixed part, then the 6-byte language name ("en-US" and NUL).
inline constexpr UINT32 HEADER_SIZE = 0x34;
inline constexpr UINT32 LANGUAGE_NAME_ID = 1;  // string 1 holds each language's own name
inline constexpr UINT32 SKIP2_BLOCK_SIZE = 3;
inline constexpr UINT32 END_BLOCK_SIZE = 1;

// Never defined and not constexpr: reaching one while a blob is built stops the compilation with
// its name.
void ErrorStringIdsNotConsecutiveFromOne();
void ErrorEnUsTextMissing();
void ErrorUnknownBraceInText();
void ErrorSurrogateInText();
void ErrorLanguageNameNotFiveCharacters();
void ErrorBlobLengthMismatch();

constexpr CONST CHAR16 *TextOf(const STRING_DEFINITION &Row, UINT32 Language) {
  const STRING_TEXT &Text = Language == 0 ? Row.EnUs : Language == 1 ? Row.FrFr : Language == 2 ? Row.ZhTw : Row.JaJp;
  if (Text.AsEnUs) return Row.EnUs.Chars;
  return Text.Chars;
}

// Decodes one character at Text[*Index], expanding the glyph markers, and steps past it.
constexpr CHAR16 NextCharacter(CONST CHAR16 *Text, UINT32 *Index) {
  CHAR16 C = Text[*Index];
  if (C == u'{') {
    CHAR16 Marker = Text[*Index + 1];
    if ((Marker != u'W' && Marker != u'N') || Text[*Index + 2] != u'}') ErrorUnknownBraceInText();
    *Index += 3;
    return Marker == u'W' ? CHAR_WIDE_GLYPH : CHAR_NARROW_GLYPH;
  }
  if (C == u'}') ErrorUnknownBraceInText();
  // UCS-2 has no surrogate pairs: every character must be a single code unit.
  if (C >= 0xD800 && C <= 0xDFFF) ErrorSurrogateInText();
  *Index += 1;
  return C;
}

// UCS-2 characters of a text after marker expansion, without the NUL.
constexpr UINT32 TextLength(CONST CHAR16 *Text) {
  UINT32 Length = 0;
  for (UINT32 Index = 0; Text[Index] != 0; ++Length) NextCharacter(Text, &Index);
  return Length;
}

template <UINTN Count>
constexpr void CheckDefinitions(const STRING_DEFINITION (&Rows)[Count]) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (Rows[Index].Id != Index + 1) ErrorStringIdsNotConsecutiveFromOne();
    if (Rows[Index].EnUs.Chars == nullptr) ErrorEnUsTextMissing();
  }
  for (UINT32 Language = 0; Language < STRING_PACKAGE_LANGUAGE_COUNT; ++Language) {
    UINT32 Length = 0;
    while (STRING_PACKAGE_LANGUAGES[Language][Length] != 0) ++Length;
    if (Length + 1 + sizeof(EFI_HII_STRING_PACKAGE_HDR) != HEADER_SIZE) ErrorLanguageNameNotFiveCharacters();
  }
}

template <UINTN Count>
constexpr UINT32 PackageLength(const STRING_DEFINITION (&Rows)[Count], UINT32 Language) {
  UINT32 Length = HEADER_SIZE;
  for (UINTN Index = 0; Index < Count;) {
    CONST CHAR16 *Text = TextOf(Rows[Index], Language);
    if (Text != nullptr) {
      Length += 1 + 2 * (TextLength(Text) + 1);
      ++Index;
      continue;
    }
    while (Index < Count && TextOf(Rows[Index], Language) == nullptr) ++Index;
    Length += SKIP2_BLOCK_SIZE;
  }
  return Length + END_BLOCK_SIZE;
}

template <UINTN Count>
constexpr UINT32 BlobLength(const STRING_DEFINITION (&Rows)[Count]) {
  CheckDefinitions(Rows);
  UINT32 Length = 4;
  for (UINT32 Language = 0; Language < STRING_PACKAGE_LANGUAGE_COUNT; ++Language) Length += PackageLength(Rows, Language);
  return Length;
}

template <UINT32 Length>
struct BlobWriter {
  STRING_PACKAGE_BLOB<Length> Blob{};
  UINT32 Offset = 0;

  constexpr void Put8(UINT32 Value) { Blob.Bytes[Offset++] = (UINT8)Value; }
  constexpr void Put16(UINT32 Value) {
    Put8(Value & 0xFF);
    Put8((Value >> 8) & 0xFF);
  }
  constexpr void Put32(UINT32 Value) {
    Put16(Value & 0xFFFF);
    Put16(Value >> 16);
  }
  constexpr void Patch32(UINT32 At, UINT32 Value) {
    for (UINT32 Byte = 0; Byte < 4; ++Byte) Blob.Bytes[At + Byte] = (UINT8)(Value >> (8 * Byte));
  }
};

template <UINT32 Length, UINTN Count>
constexpr STRING_PACKAGE_BLOB<Length> BuildBlob(const STRING_DEFINITION (&Rows)[Count]) {
  BlobWriter<Length> Writer;
  Writer.Put32(Length);
  for (UINT32 Language = 0; Language < STRING_PACKAGE_LANGUAGE_COUNT; ++Language) {
    UINT32 Start = Writer.Offset;
    Writer.Put32(0);  // EFI_HII_PACKAGE_HEADER, patched once the package length is known
    Writer.Put32(HEADER_SIZE);  // HdrSize
    Writer.Put32(HEADER_SIZE);  // StringInfoOffset
    for (UINT32 Window = 0; Window < 16; ++Window) Writer.Put16(0);
    Writer.Put16(LANGUAGE_NAME_ID);
    for (CONST CHAR8 *Name = STRING_PACKAGE_LANGUAGES[Language];; ++Name) {
      Writer.Put8((UINT8)*Name);
      if (*Name == 0) break;
    }
    for (UINTN Index = 0; Index < Count;) {
      CONST CHAR16 *Text = TextOf(Rows[Index], Language);
      if (Text != nullptr) {
        Writer.Put8(EFI_HII_SIBT_STRING_UCS2);
        for (UINT32 At = 0; Text[At] != 0;) Writer.Put16(NextCharacter(Text, &At));
        Writer.Put16(0);
        ++Index;
        continue;
      }
      UINT32 Skipped = 0;
      for (; Index < Count && TextOf(Rows[Index], Language) == nullptr; ++Index) ++Skipped;
      Writer.Put8(EFI_HII_SIBT_SKIP2);
      Writer.Put16(Skipped);
    }
    Writer.Put8(EFI_HII_SIBT_END);
    Writer.Patch32(Start, (Writer.Offset - Start) | ((UINT32)EFI_HII_PACKAGE_STRINGS << 24));
  }
  if (Writer.Offset != Length) ErrorBlobLengthMismatch();
  return Writer.Blob;
}

}  // namespace string_package
