// The identity strings: the version texts read byte by byte from the version data table in the
// flash window, and their writing into strings 11 to 13 of list B in every language of the list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/strings/hii_test_support.h"
#include "tests/strings/strings_fixture.h"

namespace {

using strings_test::GetLanguagesFn;
using strings_test::ReadVersionTextFn;
using strings_test::SetForAllFn;
using strings_test::SetIdentityStringsFn;
using strings_test::U16;

// Base of the version data table in the flash window. Each text starts at this address plus its
// offset in kTextOffsets.
constexpr uint64_t kTable = sim::kVersionTableAddress;
// Indexed by the kind passed to ReadVersionText: 0 is the firmware version, 1 the product, 2 the
// code-base version. The starts lie only 25 and 26 bytes apart, so a longer text written at one of
// them runs into the next.
constexpr uint64_t kTextOffsets[] = {14, 39, 65};

// Adds the version table and list B helpers to the shared strings fixture. The options pass
// through so that a derived fixture can load another image.
class IdentityStringsTest : public strings_test::StringsTest {
 protected:
  explicit IdentityStringsTest(const sim::LoadOptions &options = {}) : StringsTest(options) {}

  // Size plus one takes in the NUL of c_str(), which is what ends the text for the reader.
  void WriteText(uint64_t address, const std::string &text) { window_.WriteImage(address, text.c_str(), text.size() + 1); }
  // Length goes in as the capacity of buffer in characters and comes back as the size the text
  // needs with its NUL. Tests that call again must therefore set it anew.
  EFI_STATUS Read(UINT32 kind, UINT64 *length, CHAR16 *buffer) {
    return Fn<ReadVersionTextFn>("ReadVersionText")(kind, length, buffer);
  }
  // Installs the HII protocols first, since registration needs them, then registers list B. The
  // recorded calls are cleared at the end, so a test counts only the calls its own steps cause.
  EFI_HII_HANDLE RegisterB() {
    InstallHii();
    EFI_HII_HANDLE handle = RegisterList(gStringPackageListBGuid, "mStringPackageBlobB");
    EXPECT_NE(handle, nullptr);
    hii_.ClearCalls();
    return handle;
  }
};

// Runs every case against all three kinds. Each round writes its text just before reading it, so
// the 31 and 32 character texts may overrun the next start without disturbing another case.
TEST_F(IdentityStringsTest, ReadVersionTextTakesEachTextUpToItsNulIfItFits) {
  struct Case {
    const char *what;
    std::string text;
    // Counted in characters with room for the NUL: "V1.2" needs 5, so 5 succeeds and 4 fails.
    UINT64 capacity;
    EFI_STATUS status;
    std::u16string expected;  // what Buffer holds before its NUL, on success
  };
  const std::string k31(31, '7');
  const std::string k32(32, '8');
  const Case cases[] = {
      {"31 characters fit 32", k31, 32, EFI_SUCCESS, std::u16string(31, u'7')},
      {"32 characters do not", k32, 32, EFI_BUFFER_TOO_SMALL, u""},
      {"the empty text", "", 32, EFI_SUCCESS, u""},
      {"a capacity of exactly the size", "V1.2", 5, EFI_SUCCESS, u"V1.2"},
      {"a capacity one short", "V1.2", 4, EFI_BUFFER_TOO_SMALL, u""},
      {"bytes above 0x7F as Latin-1", "Caf\xE9 \xFF", 32, EFI_SUCCESS, u"Caf\u00E9 \u00FF"},
  };
  for (UINT32 kind = 0; kind < 3; ++kind) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", kind " + std::to_string(kind));
      uint64_t address = kTable + kTextOffsets[kind];
      WriteText(address, c.text);
      // The 40 elements exceed the largest capacity of 32, so a write beyond the capacity lands on
      // a '#' and shows up in the check below.
      std::vector<CHAR16> buffer(40, u'#');
      UINT64 length = c.capacity;
      // Marked after WriteText, so the trace slice covers the call under test alone.
      size_t mark = world().trace().Mark();
      EXPECT_EQ(Read(kind, &length, buffer.data()), c.status);
      // The needed size is reported on failure too: 32 characters give 33, though the capacity was
      // 32.
      EXPECT_EQ(length, c.text.size() + 1);
      // Nothing written past the NUL, nor anything at all on failure, up to the buffer's end.
      size_t written = c.status == EFI_SUCCESS ? c.text.size() + 1 : 0;
      if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(std::u16string(buffer.data()), c.expected);
      }
      for (size_t i = written; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << "element " << i;
      // Byte reads of the text and its NUL only; the table is never written.
      std::vector<sim::Access> reads = TableReads(mark);
      ASSERT_FALSE(reads.empty());
      for (const auto &r : reads) {
        EXPECT_TRUE(r.IsRead());
        EXPECT_EQ(r.width, 1);
        EXPECT_GE(r.address, address);
        // The highest address allowed is that of the NUL: a text of 4 characters may be read at
        // address + 0 to address + 4.
        EXPECT_LE(r.address, address + c.text.size());
      }
    }
  }
}

// The kinds end at 2, so 3 is the first unknown one. A refusal must leave length as it was and
// touch no memory or register that the trace would record.
TEST_F(IdentityStringsTest, ReadVersionTextRefusesNullArgumentsAndUnknownKinds) {
  CHAR16 buffer[32];
  UINT64 length = 32;
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Read(0, &length, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Read(0, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Read(3, &length, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(length, 32u);
  EXPECT_TRUE(world().trace().Since(mark).empty());
}

// Same helpers, but with an image whose table address lies just under 4 GiB. kTable does not apply
// here, so the test spells out its addresses.
class IdentityAtWindowTopTest : public IdentityStringsTest {
 protected:
  IdentityAtWindowTopTest() : IdentityStringsTest(sim::LoadOptions{.path = sim::ImagePath("version-table-top")}) {}
};

// The table of this image sits 64 bytes below 4 GiB: its texts meet the top of the flash window.
TEST_F(IdentityAtWindowTopTest, ATextWithoutNulBeforeTheTopIsTooLongAndNothingPastItIsRead) {
  // Fills 0xFFFFFFC0 to 0xFFFFFFFF with no NUL anywhere, so only the top of the window can stop
  // the read.
  std::vector<uint8_t> filler(64, 'A');
  window_.WriteImage(0xFFFFFFC0, filler.data(), filler.size());
  // Only element 0 becomes '#', the others are zero. That is enough to show that a failed call
  // leaves the start of the buffer alone.
  CHAR16 buffer[64] = {u'#'};
  UINT64 length = 64;
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Read(0, &length, buffer), EFI_BUFFER_TOO_SMALL);
  // The text starts at 0xFFFFFFC0 + 14 = 0xFFFFFFCE, which leaves 50 bytes to the top, so length
  // is 51. That is below the capacity of 64: the status comes from the missing NUL, not from the
  // room in the buffer.
  EXPECT_EQ(length, 0x100000000ull - 0xFFFFFFCEull + 1);
  EXPECT_EQ(buffer[0], u'#');
  std::vector<sim::Access> reads = TableReads(mark);
  ASSERT_EQ(reads.size(), 50u);
  EXPECT_EQ(reads.front().address, 0xFFFFFFCEu);
  EXPECT_EQ(reads.back().address, 0xFFFFFFFFu);

  // The code-base version would start past the top: nothing is read at all.
  length = 64;
  mark = world().trace().Mark();
  // 0xFFFFFFC0 + 65 is 0x100000001, beyond 4 GiB. With no characters counted, length is just the 1
  // for the NUL.
  EXPECT_EQ(Read(2, &length, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 1u);
  EXPECT_TRUE(world().trace().Since(mark).empty());
}

// The caller owns the block and frees it with FreePool, which the test does itself before it
// checks at the end that no pool of the image is left.
TEST_F(IdentityStringsTest, GetPackageListLanguagesHandsOutAPoolCopy) {
  EFI_HII_HANDLE handle = RegisterB();
  auto get = Fn<GetLanguagesFn>("GetPackageListLanguages");
  CHAR8 *languages = get(handle);
  ASSERT_NE(languages, nullptr);
  EXPECT_EQ(std::string(languages), "en-US;fr-FR;zh-TW;ja-JP");
  const sim::PoolBlock *block = firmware().memory().FindPool(languages);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->owner, image_.name());
  // Four codes of 5 characters, three semicolons and the NUL: 20 + 3 + 1 = 24, so the block is
  // exactly as large as the size query asked for.
  EXPECT_EQ(block->size, 24u);
  firmware().boot_services()->FreePool(languages);

  // The first call asks for the size, the second fetches into the block.
  std::vector<sim::HiiCall> calls = hii_.CallsOf("GetLanguages");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(calls[1].status, EFI_SUCCESS);

  hii_.ClearCalls();
  // The next pool allocation fails. The size query has run by then, so one GetLanguages call is
  // expected and the fetch must not follow.
  firmware().faults().pool_allocation.FailNth(1);
  EXPECT_EQ(get(handle), nullptr);
  EXPECT_EQ(hii_.CallsOf("GetLanguages").size(), 1u);
  // The address of a local integer serves as a handle the database never gave out.
  int unknown = 0;
  EXPECT_EQ(get(&unknown), nullptr);
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
}

// Only EFI_BUFFER_TOO_SMALL from the size query leads on to an allocation and a second call.
EFI_STATUS g_first_answer = EFI_SUCCESS;
unsigned g_language_queries = 0;
// Gives g_first_answer on every call, not just the first, and always reports 6 bytes, "en-US" with
// its NUL. The text is copied only when a buffer of that size is passed, so the size query with no
// buffer is harmless.
EFI_STATUS EFIAPI AnsweringGetLanguages(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *languages,
                                        UINTN *size) {
  ++g_language_queries;
  if (languages != nullptr && *size >= 6) std::memcpy(languages, "en-US", 6);
  *size = 6;
  return g_first_answer;
}

TEST_F(IdentityStringsTest, GetPackageListLanguagesGoesOnOnlyAfterBufferTooSmall) {
  EFI_HII_STRING_PROTOCOL answering{};
  answering.GetLanguages = AnsweringGetLanguages;
  auto **hii_string = image_.Variable<EFI_HII_STRING_PROTOCOL *>("mHiiString");
  *hii_string = &answering;
  auto get = Fn<GetLanguagesFn>("GetPackageListLanguages");
  int handle = 0;
  // EFI_SUCCESS belongs in this list: a size query that succeeds without a buffer has delivered no
  // text, so the result must be null as for the errors.
  for (EFI_STATUS answer : {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
    SCOPED_TRACE(answer);
    g_first_answer = answer;
    g_language_queries = 0;
    EXPECT_EQ(get(&handle), nullptr);
    EXPECT_EQ(g_language_queries, 1u);
    EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
  }
  // Now the size query leads on to the allocation, and the fetch gets the same status. This
  // reaches the path where a block already exists and must be freed before null is returned.
  g_first_answer = EFI_BUFFER_TOO_SMALL;
  g_language_queries = 0;
  CHAR8 *languages = get(&handle);
  EXPECT_EQ(g_language_queries, 2u);
  EXPECT_EQ(languages, nullptr) << "the second call answered EFI_BUFFER_TOO_SMALL too";
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty()) << "and the block went back";
}

// Without the HII string protocol no languages are asked for and no string is set: no pool, no call.
TEST_F(IdentityStringsTest, WithoutTheStringProtocolNoLanguagesAreAskedForAndNothingIsSet) {
  // The list has to be registered while the protocol is still there, so that the handle is valid
  // and the null pointer is the one reason for the empty result.
  EFI_HII_HANDLE handle = RegisterB();
  hii_.ClearCalls();
  *image_.Variable<EFI_HII_STRING_PROTOCOL *>("mHiiString") = nullptr;
  EXPECT_EQ(Fn<GetLanguagesFn>("GetPackageListLanguages")(handle), nullptr);
  CHAR16 text[] = u"TLV.9.99";
  // 0 is the failure result; on success the function returns the string id it was given.
  EXPECT_EQ(Fn<SetForAllFn>("SetStringForAllLanguages")(handle, 3, text), 0);
  EXPECT_TRUE(hii_.CallsOf("GetLanguages").empty());
  EXPECT_TRUE(hii_.CallsOf("SetString").empty());
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
}

// Without the HII database nothing is built: no pool, no call.
TEST_F(IdentityStringsTest, RegisterStringPackageListWithoutTheDatabaseDoesNothing) {
  *image_.Variable<void *>("mHiiDatabase") = nullptr;
  auto registration =
      Fn<EFI_HII_HANDLE (*)(CONST EFI_GUID *, EFI_HANDLE, CONST VOID *, ...)>("RegisterStringPackageList");
  // GUID, image handle and package blob are all real, so the null result can only stem from the
  // missing database.
  EXPECT_EQ(registration(&gStringPackageListAGuid, image_.handle(), image_.Symbol("mStringPackageBlobA"),
                         static_cast<const void *>(nullptr)),
            nullptr);
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
}

// One call makes four SetString calls, one for each language of the list. The texts are also read
// back through the protocol, which shows that they were stored and not merely passed on. The
// language copy must be freed afterwards.
TEST_F(IdentityStringsTest, SetStringForAllLanguagesCallsSetStringPerLanguageInListOrder) {
  EFI_HII_HANDLE handle = RegisterB();
  CHAR16 text[] = u"TLV.9.99";
  EXPECT_EQ(Fn<SetForAllFn>("SetStringForAllLanguages")(handle, 11, text), 11);
  std::vector<sim::HiiCall> sets = hii_.CallsOf("SetString");
  ASSERT_EQ(sets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sets[i].language, strings_test::kLanguages[i]);
    EXPECT_EQ(sets[i].id, 11);
    EXPECT_EQ(sets[i].text, u"TLV.9.99");
    EXPECT_EQ(GetString(handle, strings_test::kLanguages[i], 11), std::u16string(u"TLV.9.99"));
  }
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
}

TEST_F(IdentityStringsTest, SetStringForAllLanguagesStopsAtTheFirstFailingLanguage) {
  EFI_HII_HANDLE handle = RegisterB();
  hii_.RefuseLanguage("fr-FR", EFI_OUT_OF_RESOURCES);
  CHAR16 text[] = u"TLV.9.99";
  EXPECT_EQ(Fn<SetForAllFn>("SetStringForAllLanguages")(handle, 12, text), 0);
  std::vector<sim::HiiCall> sets = hii_.CallsOf("SetString");
  // The refused call is recorded as well, hence two: en-US succeeded and fr-FR failed. zh-TW and
  // ja-JP were never tried.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].language, "en-US");
  EXPECT_EQ(sets[1].language, "fr-FR");
  // The language set before the failure keeps its new text; nothing is rolled back although the
  // function returns 0.
  EXPECT_EQ(GetString(handle, "en-US", 12), std::u16string(u"TLV.9.99"));
  EXPECT_EQ(GetString(handle, "zh-TW", 12), std::nullopt);
  EXPECT_EQ(GetString(handle, "ja-JP", 12), std::nullopt);
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());

  // No languages at all: nothing is set.
  hii_.ClearCalls();
  int unknown = 0;
  EXPECT_EQ(Fn<SetForAllFn>("SetStringForAllLanguages")(&unknown, 12, text), 0);
  EXPECT_TRUE(hii_.CallsOf("SetString").empty());
}

// A string protocol whose list has no languages: an empty text.
EFI_STATUS EFIAPI EmptyLanguages(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *Languages, UINTN *Size) {
  // Must come before the write to Languages, which may be null in the size query.
  if (*Size < 1) {
    *Size = 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  Languages[0] = 0;
  *Size = 1;
  return EFI_SUCCESS;
}
int g_set_string_calls = 0;
// Accepts every string and only counts, so that a call for an empty language code would be
// noticed.
EFI_STATUS EFIAPI CountSetString(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID, CONST CHAR8 *,
                                 CONST EFI_STRING, CONST EFI_FONT_INFO *) {
  ++g_set_string_calls;
  return EFI_SUCCESS;
}

// Unlike an unknown handle, this gives a language text that is not null but has no entries. The
// loop over languages must end at once, and the one-byte block must still be freed.
TEST_F(IdentityStringsTest, AnEmptyLanguageListSetsNothing) {
  EFI_HII_STRING_PROTOCOL empty{};
  empty.GetLanguages = EmptyLanguages;
  empty.SetString = CountSetString;
  *image_.Variable<EFI_HII_STRING_PROTOCOL *>("mHiiString") = &empty;
  g_set_string_calls = 0;
  int handle = 0;
  CHAR16 text[] = u"x";
  EXPECT_EQ(Fn<SetForAllFn>("SetStringForAllLanguages")(&handle, 11, text), 0);
  EXPECT_EQ(g_set_string_calls, 0);
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
}

TEST_F(IdentityStringsTest, SetIdentityStringsWritesTheThreeTextsAndLeavesAnUnreadableOne) {
  EFI_HII_HANDLE handle = RegisterB();
  // String 13 as the package brought it, kept for comparison, since the third text will be
  // refused.
  std::u16string placeholder = GetString(handle, "en-US", 13).value();
  WriteText(kTable + 14, "TLV.2.00.0101");
  // The literal is split after \xE9 because the following f is a hex digit and would be taken into
  // the escape.
  WriteText(kTable + 39, "Syst\xE8me de r\xE9" "f\xE9rence");
  WriteText(kTable + 65, std::string(32, '5'));  // too long for the 32-character buffer

  Fn<SetIdentityStringsFn>("SetIdentityStrings")(handle);
  for (const std::string &language : strings_test::kLanguages) {
    SCOPED_TRACE(language);
    EXPECT_EQ(GetString(handle, language, 11), std::u16string(u"TLV.2.00.0101"));
    EXPECT_EQ(GetString(handle, language, 12), U16("Système de référence"));
  }
  // A text that cannot be read leaves its string alone: en-US keeps the placeholder, and the other
  // languages, which had no string 13, do not gain one.
  EXPECT_EQ(GetString(handle, "en-US", 13), placeholder);
  EXPECT_EQ(GetString(handle, "fr-FR", 13), std::nullopt);
  std::vector<EFI_STRING_ID> ids;
  for (const auto &call : hii_.CallsOf("SetString")) ids.push_back(call.id);
  // Grouped by id, four languages each. No 13 appears, so SetString was not even attempted for the
  // third text.
  EXPECT_EQ(ids, (std::vector<EFI_STRING_ID>{11, 11, 11, 11, 12, 12, 12, 12}));
}

// Each text is read and set before the next is read: firmware version, product, code-base
// version, in that order.
TEST_F(IdentityStringsTest, SetIdentityStringsReadsAndSetsOneTextAfterTheOther) {
  EFI_HII_HANDLE handle = RegisterB();
  WriteVersionTable(sim::kDefaultVersionTexts);
  size_t mark = world().trace().Mark();
  Fn<SetIdentityStringsFn>("SetIdentityStrings")(handle);
  std::vector<sim::Access> reads = TableReads(mark);
  std::vector<sim::HiiCall> sets = hii_.CallsOf("SetString");
  // Three texts times four languages. The calls for one kind sit together, from index 4 * kind to
  // 4 * kind + 3.
  ASSERT_EQ(sets.size(), 12u);
  uint64_t previous_set = 0;
  for (size_t kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    uint64_t first = kTable + kTextOffsets[kind];
    // The address of the text's NUL, so the range from first to last takes in every byte that
    // belongs to this kind.
    uint64_t last = first + (kind == 0   ? sim::kDefaultVersionTexts.firmware_version.size()
                             : kind == 1 ? sim::kDefaultVersionTexts.product.size()
                                         : sim::kDefaultVersionTexts.code_base_version.size());
    uint64_t first_set = sets[4 * kind].time_ns;
    size_t of_this_text = 0;
    for (const auto &r : reads) {
      if (r.address < first || r.address > last) continue;
      ++of_this_text;
      // Reads of a text fall between the last SetString of the text before and its own first one.
      // A read may share the time of the earlier set, but must lie strictly before the later one.
      EXPECT_GE(r.time_ns, previous_set) << std::hex << r.address;
      EXPECT_LT(r.time_ns, first_set) << std::hex << r.address;
    }
    // Without this the time checks would pass unnoticed if no read fell in the range.
    EXPECT_GT(of_this_text, 0u);
    for (size_t l = 0; l < 4; ++l) EXPECT_EQ(sets[4 * kind + l].id, 11 + kind);
    previous_set = sets[4 * kind + 3].time_ns;
  }
}

// Calls the routine twice on the same image: first with the new list refused, then with the
// refusal lifted. The failed attempt must leave nothing behind that hinders the second.
TEST_F(IdentityStringsTest, RegisterStringPackagesBSetsTheIdentityOrAbortsWithoutTheList) {
  InstallHii();
  WriteVersionTable(sim::kDefaultVersionTexts);
  hii_.RefuseNewPackageList(gStringPackageListBGuid, EFI_OUT_OF_RESOURCES);
  auto register_b = Fn<strings_test::RegisterFn>("RegisterStringPackagesB");
  size_t mark = world().trace().Mark();
  EXPECT_EQ(register_b(image_.handle(), firmware().system_table()), EFI_ABORTED);
  EXPECT_TRUE(hii_.CallsOf("GetLanguages").empty());
  EXPECT_TRUE(hii_.CallsOf("SetString").empty());
  // The abort comes before any identity work, so not even the version table is read.
  EXPECT_TRUE(TableReads(mark).empty());
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());

  hii_.ClearRefusals();
  EXPECT_EQ(register_b(image_.handle(), firmware().system_table()), EFI_SUCCESS);
  EFI_HII_HANDLE handle = hii_.FindByGuid(gStringPackageListBGuid);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(hii_.CallsOf("SetString").size(), 12u);
  for (const std::string &language : strings_test::kLanguages) {
    SCOPED_TRACE(language);
    EXPECT_EQ(GetString(handle, language, 11), U16(sim::kDefaultVersionTexts.firmware_version));
    EXPECT_EQ(GetString(handle, language, 12), U16(sim::kDefaultVersionTexts.product));
    EXPECT_EQ(GetString(handle, language, 13), U16(sim::kDefaultVersionTexts.code_base_version));
  }
}

}  // namespace
