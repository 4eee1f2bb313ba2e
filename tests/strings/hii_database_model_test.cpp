// The simulator's HII database and string protocols: package list validation, and the buffer-size
// and status rules of GetString, SetString and GetLanguages, called as an image calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/firmware/hii_database.h"
#include "tests/strings/hii_test_support.h"
#include "tests/support/fixture.h"

namespace {

using strings_test::PackageList;
using strings_test::StringPackage;
using strings_test::U16;

// Drives the simulated HII database through its protocol function pointers, then looks behind
// them, at the model's own records, call log and guest errors, to see what was stored or refused.
// A test builds a package list as bytes, registers it under this one GUID and uses the handle it
// gets for the string calls. Since the database refuses a second list with the same GUID, a list
// must be removed before it can be registered again. Lists refused as malformed leave a guest
// error, which the tests read and then clear.
constexpr EFI_GUID kListGuid = MakeGuid("8A2F1C3B-0D4E-4F6A-9B1C-2D3E4F5A6B7C");

// The component is created in the world and kept here by reference. Install runs in the
// constructor, so the protocols are ready before a test body begins.
class HiiDatabaseModelTest : public test::WorldTest {
 protected:
  HiiDatabaseModelTest() : hii_(world().AddComponent<sim::HiiDatabase>(world())) { hii_.Install(); }

  EFI_HII_DATABASE_PROTOCOL *Db() { return hii_.database_protocol(); }
  EFI_HII_STRING_PROTOCOL *Str() { return hii_.string_protocol(); }

  // Passes the raw bytes as a package list header, with no driver handle. The status goes back
  // unchecked, so tests can also pass malformed lists or a null handle pointer.
  EFI_STATUS Register(const std::vector<uint8_t> &list, EFI_HII_HANDLE *handle) {
    return Db()->NewPackageList(Db(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr,
                                handle);
  }
  // en-US: 1 "English", 2 and 3 skipped, 4 "Four"; fr-FR: 1 "Francais", 2 to 4 skipped.
  EFI_HII_HANDLE RegisterTwoLanguages() {
    EFI_HII_HANDLE handle = nullptr;
    // IDs count up from 1 within each package, and a skip uses up IDs without giving them text.
    // Skip2(2) after "English" takes 2 and 3, which puts "Four" at 4; Skip2(3) after "Francais"
    // takes 2 to 4.
    EXPECT_EQ(Register(PackageList(kListGuid, {StringPackage("en-US").String("English").Skip2(2).String("Four").Bytes(),
                                               StringPackage("fr-FR").String("Francais").Skip2(3).Bytes()}),
                       &handle),
              EFI_SUCCESS);
    return handle;
  }

  sim::HiiDatabase &hii_;
};

TEST_F(HiiDatabaseModelTest, StoresAValidListAndAnswersGetLanguagesByItsSizeRules) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  ASSERT_NE(handle, nullptr);
  const sim::HiiPackageListRecord *record = hii_.Find(handle);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->contents.string_packages.size(), 2u);
  // Skipped IDs count toward last_id: the French package holds a single string and still ends at
  // 4.
  EXPECT_EQ(record->contents.string_packages[0].last_id, 4);
  EXPECT_EQ(record->contents.string_packages[1].last_id, 4);
  EXPECT_EQ(record->contents.packages.back().type, EFI_HII_PACKAGE_END);

  const std::string expected = "en-US;fr-FR";
  UINTN size = 0;
  // A null buffer is accepted with size 0, as a question for the size. The answer includes the
  // NUL: 11 characters + 1 = 12 bytes.
  EXPECT_EQ(Str()->GetLanguages(Str(), handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, expected.size() + 1);
  size = expected.size();  // one short: the NUL counts
  std::vector<CHAR8> buffer(expected.size() + 1, 'x');
  // With 11 bytes the call must fail without writing, which the 'x' shows, and must raise size to
  // 12. The call after it passes size on as it stands, so it succeeds only if that happened.
  EXPECT_EQ(Str()->GetLanguages(Str(), handle, buffer.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Str()->GetLanguages(Str(), handle, buffer.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_EQ(size, expected.size() + 1);

  // A null buffer with a nonzero size is an invalid argument, not a question for the size.
  size = 4;
  EXPECT_EQ(Str()->GetLanguages(Str(), handle, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str()->GetLanguages(Str(), handle, buffer.data(), nullptr), EFI_INVALID_PARAMETER);
  size = 0;
  // The address of a local variable serves as a handle the database never gave out.
  int other = 0;
  EXPECT_EQ(Str()->GetLanguages(Str(), &other, nullptr, &size), EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseModelTest, GetStringFollowsTheBufferSizeAndStatusRules) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  CHAR16 buffer[16] = {u'#'};
  struct Case {
    const char *what;
    const CHAR8 *language;
    EFI_STRING_ID id;
    bool with_buffer;
    UINTN size;
    EFI_STATUS status;
    UINTN size_after;
  };
  // Sizes are in bytes of CHAR16 with the NUL: "English" takes (7 + 1) * 2 = 16 and "Four" takes
  // (4 + 1) * 2 = 10. Success and EFI_BUFFER_TOO_SMALL set the size to what the string needs; the
  // other statuses here leave it as passed.
  const Case cases[] = {
      {"size 0 asks for the size", "en-US", 1, false, 0, EFI_BUFFER_TOO_SMALL, 16},
      {"one byte short", "en-US", 1, true, 15, EFI_BUFFER_TOO_SMALL, 16},
      {"exact size", "en-US", 1, true, 16, EFI_SUCCESS, 16},
      {"larger buffer gets the string's size", "en-US", 4, true, sizeof buffer, EFI_SUCCESS, 10},
      {"language matched without regard to case", "EN-us", 4, true, sizeof buffer, EFI_SUCCESS, 10},
      {"an ID the package skips", "en-US", 2, true, sizeof buffer, EFI_NOT_FOUND, sizeof buffer},
      {"an ID past the package", "en-US", 5, true, sizeof buffer, EFI_NOT_FOUND, sizeof buffer},
      {"a language the list lacks", "de-DE", 1, true, sizeof buffer, EFI_INVALID_LANGUAGE, sizeof buffer},
      {"no language", nullptr, 1, true, sizeof buffer, EFI_INVALID_PARAMETER, sizeof buffer},
      {"no buffer with a size", "en-US", 1, false, 8, EFI_INVALID_PARAMETER, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    UINTN size = c.size;
    EXPECT_EQ(Str()->GetString(Str(), c.language, handle, c.id, c.with_buffer ? buffer : nullptr, &size, nullptr),
              c.status);
    EXPECT_EQ(size, c.size_after);
    // The cases share one buffer, so after a failure it may still hold an earlier string and is
    // not compared.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(buffer), c.id == 1 ? u"English" : u"Four");
    }
  }
  EXPECT_EQ(Str()->GetString(Str(), "en-US", handle, 1, buffer, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseModelTest, SetStringFillsSkippedIdsButNothingPastThePackage) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  CHAR16 text[] = u"Deux";
  // ID 2 has no text in the French package but lies within its last ID of 4, so it can be filled.
  // ID 5 further down lies past the end and cannot.
  EXPECT_EQ(Str()->SetString(Str(), handle, 2, "fr-FR", text, nullptr), EFI_SUCCESS);
  // Read from the model's own store, not through GetString, so that the check depends on SetString
  // alone.
  EXPECT_EQ(hii_.String(handle, "fr-FR", 2), std::u16string(u"Deux"));
  EXPECT_EQ(Str()->SetString(Str(), handle, 1, "en-US", text, nullptr), EFI_SUCCESS);
  EXPECT_EQ(hii_.String(handle, "en-US", 1), std::u16string(u"Deux"));

  EXPECT_EQ(Str()->SetString(Str(), handle, 5, "en-US", text, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str()->SetString(Str(), handle, 0, "en-US", text, nullptr), EFI_NOT_FOUND);
  // A missing language is EFI_NOT_FOUND here, while GetString answers EFI_INVALID_LANGUAGE for it.
  EXPECT_EQ(Str()->SetString(Str(), handle, 1, "de-DE", text, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Str()->SetString(Str(), handle, 1, nullptr, text, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Str()->SetString(Str(), handle, 1, "en-US", nullptr, nullptr), EFI_INVALID_PARAMETER);
  int other = 0;
  EXPECT_EQ(Str()->SetString(Str(), &other, 1, "en-US", text, nullptr), EFI_NOT_FOUND);
  // The refused call for ID 5 must not have extended the package.
  EXPECT_EQ(hii_.String(handle, "en-US", 5), std::nullopt);
}

TEST_F(HiiDatabaseModelTest, ARefusedLanguageFailsItsCallsAndKeepsItsStrings) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  // From here on, string calls for French return this status. GetString is refused too, so the
  // check that the old text survives has to read the model's store.
  hii_.RefuseLanguage("fr-FR", EFI_DEVICE_ERROR);
  CHAR16 text[] = u"Neu";
  EXPECT_EQ(Str()->SetString(Str(), handle, 1, "fr-FR", text, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(hii_.String(handle, "fr-FR", 1), std::u16string(u"Francais"));
  CHAR16 buffer[16];
  UINTN size = sizeof buffer;
  EXPECT_EQ(Str()->GetString(Str(), "fr-FR", handle, 1, buffer, &size, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Str()->SetString(Str(), handle, 1, "en-US", text, nullptr), EFI_SUCCESS);

  // The log holds refused calls as well as successful ones, in call order: first the French call,
  // then the English one.
  std::vector<sim::HiiCall> sets = hii_.CallsOf("SetString");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].language, "fr-FR");
  EXPECT_EQ(sets[0].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(sets[1].text, u"Neu");
}

TEST_F(HiiDatabaseModelTest, RefusesMalformedListsAndStoresNothingOfThem) {
  auto en = [] { return StringPackage("en-US").String("English"); };
  auto with_length = [](std::vector<uint8_t> list, uint32_t length) {
    // PackageLength follows the 16-byte GUID, at bytes 16 to 19, low byte first. A length of 8
    // becomes 08 00 00 00, less than the 20 bytes of the list header.
    for (int i = 0; i < 4; ++i) list[16 + i] = static_cast<uint8_t>(length >> (8 * i));
    return list;
  };
  std::vector<uint8_t> valid = PackageList(kListGuid, {en().Bytes()});
  std::vector<uint8_t> overrun = valid;
  // Byte 20 is the first one after the list header, and so the low byte of the first package's
  // 24-bit length.
  overrun[20] = 0xFF;  // the string package claims more bytes than the list holds
  std::vector<uint8_t> long_end = valid;
  // The end package is the last 4 bytes of the list and starts with the low byte of its length,
  // normally 4. Claiming 8 makes it run past the list.
  long_end[long_end.size() - 4] = 0x08;
  struct Case {
    const char *what;
    std::vector<uint8_t> list;
    const char *reason;
  };
  // en() returns a new builder at each call, so blocks added for one case do not reach another. In
  // the LanguageName case the package points at string 3 but defines only string 1.
  const Case cases[] = {
      {"PackageLength too small for the header", with_length(valid, 8), "cannot hold its header"},
      {"no end package", PackageList(kListGuid, {en().Bytes()}, false), "no end package"},
      {"bytes after the end package", PackageList(kListGuid, {en().Bytes(), strings_test::kEndPackage}), "end package is followed"},
      {"a package running past the list", overrun, "claims 0xFF bytes"},
      {"an end package of 8 bytes", long_end, "type 0xDF claims 0x8"},
      {"no SIBT_END", PackageList(kListGuid, {en().NoEnd().Bytes()}), "no SIBT_END"},
      {"a string without its NUL", PackageList(kListGuid, {StringPackage("en-US").Raw({0x14, 'A', 0}).NoEnd().Bytes()}), "runs past the package"},
      {"an unknown block type", PackageList(kListGuid, {StringPackage("en-US").Raw({0x77}).Bytes()}), "block type 0x77"},
      {"a skip of no IDs", PackageList(kListGuid, {en().Raw({EFI_HII_SIBT_SKIP2, 0, 0}).Bytes()}), "skip block of 0 IDs"},
      {"two packages of one language", PackageList(kListGuid, {en().Bytes(), en().Bytes()}), "second string package"},
      {"LanguageName names a string the package lacks",
       PackageList(kListGuid, {StringPackage("en-US", 3).String("English").Bytes()}), "LanguageName names string 3"},
      {"bytes after SIBT_END", PackageList(kListGuid, {en().Raw({EFI_HII_SIBT_END, 0x14, 0, 0}).Bytes()}), "SIBT_END is followed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(Register(c.list, &handle), EFI_INVALID_PARAMETER);
    // A refusal must leave the caller's handle as it was, and the database empty.
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(hii_.Handles().empty());
    EXPECT_EQ(world().guest_errors().size(), 1u);
    EXPECT_NE(world().GuestErrorText().find(c.reason), std::string::npos) << world().GuestErrorText();
    // Otherwise the next case would count two errors, and could find its reason in text left by
    // this one.
    world().ClearGuestErrors();
  }
}

// The block types a firmware string package may carry beside the three the driver writes, at the
// values UEFI gives them: SIBT_DUPLICATE 0x20, SIBT_SKIP1 0x22.
TEST_F(HiiDatabaseModelTest, DecodesSkip1AndDuplicateBlocksByTheirOwnTypes) {
  struct Case {
    const char *what;
    std::vector<uint8_t> blocks;  // after string 1 "English"
    EFI_STATUS status;
    EFI_STRING_ID id;             // on success: this ID holds `text`, and the package ends with it
    std::u16string text;
  };
  // After string 1, SIBT_SKIP1 with a count of 2 uses up IDs 2 and 3, so "Four" gets 4. A
  // duplicate of string 1 becomes string 2 with the same text. In the last case the duplicate
  // would be string 2 and refers to string 3, which is defined only after it, so the list is
  // refused.
  const Case cases[] = {
      {"SIBT_SKIP1 of two IDs", {0x22, 2, 0x14, 'F', 0, 'o', 0, 'u', 0, 'r', 0, 0, 0}, EFI_SUCCESS, 4, u"Four"},
      {"SIBT_DUPLICATE of string 1", {0x20, 1, 0}, EFI_SUCCESS, 2, u"English"},
      {"SIBT_DUPLICATE of a string not defined before it", {0x20, 3, 0, 0x14, 'X', 0, 0, 0}, EFI_INVALID_PARAMETER,
       0, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> list = PackageList(kListGuid, {StringPackage("en-US").String("English").Raw(c.blocks).Bytes()});
    EFI_HII_HANDLE handle = nullptr;
    EFI_STATUS status = Register(list, &handle);
    EXPECT_EQ(status, c.status) << world().GuestErrorText();
    // The record is looked up only when the status is the expected success, since Find's result is
    // dereferenced without a null check.
    if (status == c.status && status == EFI_SUCCESS) {
      EXPECT_EQ(hii_.String(handle, "en-US", c.id), c.text);
      EXPECT_EQ(hii_.Find(handle)->contents.string_packages[0].last_id, c.id);
      // The cases register under the same GUID, so this list has to go before the next one can be
      // accepted.
      EXPECT_EQ(Db()->RemovePackageList(Db(), handle), EFI_SUCCESS);
    } else if (status == c.status) {
      EXPECT_NE(world().GuestErrorText().find("SIBT_DUPLICATE"), std::string::npos) << world().GuestErrorText();
    }
    world().ClearGuestErrors();
  }
}

TEST_F(HiiDatabaseModelTest, AListInPoolMustFitItsBlock) {
  std::vector<uint8_t> list = PackageList(kListGuid, {StringPackage("en-US").String("English").Bytes()});
  void *block = nullptr;
  // The block is one byte shorter than the list, while the copied header still states the full
  // length. The copy stops at the end of the block, so the bytes themselves do not show the
  // shortage: the refusal has to come from comparing PackageLength with the size of the pool
  // block.
  ASSERT_EQ(firmware().boot_services()->AllocatePool(EfiBootServicesData, list.size() - 1, &block), EFI_SUCCESS);
  std::memcpy(block, list.data(), list.size() - 1);
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(Db()->NewPackageList(Db(), static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(block), nullptr, &handle),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(world().guest_errors().size(), 1u);
  world().ClearGuestErrors();
  firmware().boot_services()->FreePool(block);
}

TEST_F(HiiDatabaseModelTest, RefusesNullArgumentsASecondListOfOneGuidAndARefusedGuid) {
  std::vector<uint8_t> list = PackageList(kListGuid, {StringPackage("en-US").String("English").Bytes()});
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(Db()->NewPackageList(Db(), nullptr, nullptr, &handle), EFI_INVALID_PARAMETER);
  // Had this call stored the list, the registration after it would fail as a second list of the
  // same GUID.
  EXPECT_EQ(Register(list, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Register(list, &handle), EFI_SUCCESS);
  EFI_HII_HANDLE second = nullptr;
  EXPECT_EQ(Register(list, &second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(hii_.Handles().size(), 1u);

  // With the first list still present, the next registration could be refused for its repeated
  // GUID, and would not show the status set by RefuseNewPackageList.
  EXPECT_EQ(Db()->RemovePackageList(Db(), handle), EFI_SUCCESS);
  hii_.RefuseNewPackageList(kListGuid, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Register(list, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(hii_.Handles().empty());
}

}  // namespace
