// The two package blobs and their registration: the blob layout, the package list handed to
// NewPackageList, and every string of both lists in every language read back through the HII
// string protocol against the product's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "tests/strings/expected_texts.h"
#include "tests/strings/hii_test_support.h"
#include "tests/strings/strings_fixture.h"

namespace {

using strings_test::U16;

class StringPackagesTest : public strings_test::StringsTest {};

TEST_F(StringPackagesTest, BlobsCarryTheirLengthAndFourStringPackages) {
  const uint8_t *a = Blob("mStringPackageBlobA");
  // The length at the start of a blob counts its own four bytes.
  EXPECT_EQ(BlobLength(a), 0x4027u);
  for (const char *name : {"mStringPackageBlobA", "mStringPackageBlobB"}) {
    SCOPED_TRACE(name);
    const uint8_t *blob = Blob(name);
    uint32_t length = BlobLength(blob);
    // Skips that length; from here each package is reached by adding the length of the one before
    // it.
    size_t at = 4;
    for (const std::string &language : strings_test::kLanguages) {
      SCOPED_TRACE(language);
      ASSERT_LT(at + 0x34, length);
      // The low 24 bits are the package length, the top byte is the type.
      uint32_t header = strings_test::Get32(blob + at);
      EXPECT_EQ(header >> 24, uint32_t(EFI_HII_PACKAGE_STRINGS));
      // 46 bytes of fixed fields and the 6 bytes of a name such as "en-US" with its NUL make 52,
      // or 0x34. The string blocks follow at once, so both offsets are equal.
      EXPECT_EQ(strings_test::Get32(blob + at + 4), 0x34u);  // HdrSize
      EXPECT_EQ(strings_test::Get32(blob + at + 8), 0x34u);  // StringInfoOffset
      for (size_t i = 12; i < 44; ++i) EXPECT_EQ(blob[at + i], 0) << "LanguageWindow byte " << i - 12;
      EXPECT_EQ(blob[at + 44] | (blob[at + 45] << 8), 1);  // LanguageName
      // The name is read up to its NUL, so this checks the terminator as well as the text.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(blob + at + 46)), language);
      EXPECT_EQ(blob[at + (header & 0xFFFFFF) - 1], EFI_HII_SIBT_END);
      at += header & 0xFFFFFF;
    }
    // The fourth package has to end exactly at the blob's length, with no gap and no bytes left
    // over.
    EXPECT_EQ(at, length);
  }
}

// Every string in its own SIBT_STRING_UCS2 block, every run of left-out IDs (a trailing one too)
// one SIBT_SKIP2 block, then SIBT_END: the blocks of each package as runs, "S n" for n string
// blocks in a row and "K n" for a skip of n IDs.
TEST_F(StringPackagesTest, EachPackageIsStringBlocksAndSkip2RunsAsTheListsLayThemOut) {
  struct Case {
    const char *blob;
    const char *language;
    std::string runs;
  };
  // The numbers in a row add up to the IDs of its list: 146 + 4 + 30 = 180 for list A and 1 + 8 +
  // 1 + 3 + 11 = 24 for list B.
  const Case cases[] = {
      {"mStringPackageBlobA", "en-US", "S180"},
      {"mStringPackageBlobA", "fr-FR", "S146 K4 S30"},
      {"mStringPackageBlobA", "zh-TW", "S1 K149 S2 K28"},
      {"mStringPackageBlobA", "ja-JP", "S1 K149 S2 K28"},
      {"mStringPackageBlobB", "en-US", "S24"},
      {"mStringPackageBlobB", "fr-FR", "S1 K8 S1 K3 S11"},
      {"mStringPackageBlobB", "zh-TW", "S1 K12 S11"},
      {"mStringPackageBlobB", "ja-JP", "S1 K12 S11"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.blob) + " " + c.language);
    const uint8_t *blob = Blob(c.blob);
    size_t at = 4;
    // Finds the package by its language name at offset 46, stepping over the others by their
    // lengths; the check below fails if none matches.
    while (at < BlobLength(blob) && std::string(reinterpret_cast<const char *>(blob + at + 46)) != c.language)
      at += strings_test::Get32(blob + at) & 0xFFFFFF;
    ASSERT_LT(at, BlobLength(blob));
    const size_t end = at + (strings_test::Get32(blob + at) & 0xFFFFFF);
    std::string runs;
    char kind = 0;
    uint32_t count = 0;
    // Closes the current run and appends it. With a count of 0 it adds nothing, which covers the
    // start, before any block was seen.
    auto flush = [&] {
      if (count != 0) runs += (runs.empty() ? "" : " ") + std::string(1, kind) + std::to_string(count);
      count = 0;
    };
    size_t p = at + 0x34;
    for (;;) {
      ASSERT_LT(p, end);
      uint8_t type = blob[p++];
      if (type == EFI_HII_SIBT_END) break;
      if (type == EFI_HII_SIBT_STRING_UCS2) {
        // A string after a string extends the run; after a skip it first writes the skip out.
        if (kind != 'S') flush();
        kind = 'S';
        ++count;
        while (blob[p] != 0 || blob[p + 1] != 0) p += 2;
        // The loop above stops on the NUL and this steps over it. It moves in whole 16-bit units,
        // since the high byte of an ASCII character is zero too.
        p += 2;
      } else if (type == EFI_HII_SIBT_SKIP2) {
        flush();  // two skips in a row are two runs
        kind = 'K';
        // The count is the number of IDs skipped, not of blocks, so it is assigned and not added
        // to.
        count = blob[p] | (blob[p + 1] << 8);
        p += 2;
      } else {
        FAIL() << "block type 0x" << std::hex << int(type) << " at +0x" << p - 1 - at;
      }
    }
    // The last run has no block after it to close it: without this the "K28" of zh-TW would be
    // lost.
    flush();
    // SIBT_END has to be the last byte of the package, not merely present in it.
    EXPECT_EQ(p, end);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST_F(StringPackagesTest, ListAIsRegisteredAsHeaderPackagesAndEndPackage) {
  InstallHii();
  // Taken before the registration, as a baseline for the leak check after it.
  size_t pool_before = firmware().memory().LivePool(image_.name()).size();
  EXPECT_EQ(Fn<strings_test::RegisterFn>("RegisterStringPackagesA")(image_.handle(), firmware().system_table()),
            EFI_SUCCESS);

  EFI_HII_HANDLE handle = hii_.FindByGuid(gStringPackageListAGuid);
  ASSERT_NE(handle, nullptr);
  const sim::HiiPackageListRecord *record = hii_.Find(handle);
  EXPECT_EQ(record->driver, image_.handle());
  EXPECT_EQ(record->owner, image_.name());
  const std::vector<uint8_t> &bytes = record->contents.bytes;
  const uint8_t *blob = Blob("mStringPackageBlobA");
  // The blob's own 4-byte length is dropped, and the 20-byte list header and the 4-byte end
  // package are added: 0x4027 - 4 + 24 = 0x403B.
  ASSERT_EQ(record->contents.length, 0x4027u - 4 + 24);
  ASSERT_EQ(bytes.size(), 0x4027u - 4 + 24);
  EXPECT_EQ(std::memcmp(bytes.data(), &gStringPackageListAGuid, 16), 0);
  EXPECT_EQ(strings_test::Get32(bytes.data() + 16), 0x4027u - 4 + 24);
  // The packages start behind the GUID and the length, at byte 20, and are copied from the blob
  // unchanged.
  EXPECT_EQ(std::memcmp(bytes.data() + 20, blob + 4, 0x4027 - 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), strings_test::kEndPackage);
  // The list it built was freed once the database had its copy.
  EXPECT_EQ(firmware().memory().LivePool(image_.name()).size(), pool_before);

  struct Expect {
    std::string language;
    size_t strings;
  };
  // The counts follow from the blocks of each package: 146 + 30 = 176 for fr-FR, 1 + 2 = 3 for
  // zh-TW and ja-JP.
  const Expect expected[] = {{"en-US", 180}, {"fr-FR", 176}, {"zh-TW", 3}, {"ja-JP", 3}};
  ASSERT_EQ(record->contents.string_packages.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const sim::HiiStringPackage &package = record->contents.string_packages[i];
    EXPECT_EQ(package.language, expected[i].language);
    EXPECT_EQ(package.strings.size(), expected[i].strings) << package.language;
    // A trailing skip counts towards the last ID, so all four packages span 1 to 180 however few
    // strings they hold.
    EXPECT_EQ(package.last_id, 180) << package.language;
    EXPECT_EQ(package.strings.begin()->first, 1) << package.language;
  }
  // A text of one space is a string of its own and is not treated as left out.
  EXPECT_EQ(GetString(handle, "en-US", 2), std::u16string(u" "));
}

TEST_F(StringPackagesTest, ListBRegistersIdsOneToTwentyFour) {
  InstallHii();
  EFI_HII_HANDLE handle = RegisterList(gStringPackageListBGuid, "mStringPackageBlobB");
  ASSERT_NE(handle, nullptr);
  const sim::HiiPackageListRecord *record = hii_.Find(handle);
  EXPECT_EQ(record->contents.length, BlobLength(Blob("mStringPackageBlobB")) - 4 + 24);
  ASSERT_EQ(record->contents.string_packages.size(), 4u);
  // Again the string blocks alone: fr-FR has 1 + 1 + 11 = 13, the last two languages 1 + 11 = 12.
  const size_t counts[] = {24, 13, 12, 12};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(record->contents.string_packages[i].last_id, 24);
    EXPECT_EQ(record->contents.string_packages[i].strings.size(), counts[i]);
  }
  EXPECT_EQ(GetString(handle, "fr-FR", 14), U16("Version d'Quorlen"));
}

TEST_F(StringPackagesTest, EveryStringOfBothListsReadsBackAsItsTableGivesIt) {
  InstallHii();
  EFI_HII_HANDLE a = RegisterList(gStringPackageListAGuid, "mStringPackageBlobA");
  EFI_HII_HANDLE b = RegisterList(gStringPackageListBGuid, "mStringPackageBlobB");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  // Expected text of (list, language, ID); nothing when the package leaves the ID out.
  struct Case {
    EFI_HII_HANDLE handle;
    std::string language;
    int id;
    std::optional<std::string> text;
  };
  std::vector<Case> cases;
  const auto &fr_skipped = strings_test::kListAFrFrSkipped;
  for (int id = 1; id <= 180; ++id) {
    const std::string &en = strings_test::kListAEnUs[id - 1];
    cases.push_back({a, "en-US", id, en});
    // Three layers decide the fr-FR text: the English one by default, nothing if the ID is in the
    // skipped list, and a translation if there is one. The translation is looked up last and so
    // wins over both.
    std::optional<std::string> fr = en;
    if (std::find(fr_skipped.begin(), fr_skipped.end(), id) != fr_skipped.end()) fr.reset();
    if (auto it = strings_test::kListAFrFrTranslated.find(id); it != strings_test::kListAFrFrTranslated.end())
      fr = it->second;
    cases.push_back({a, "fr-FR", id, fr});
    // Unlike fr-FR these two have no English default: an ID missing from the table is expected to
    // be missing from the package.
    for (const auto &[language, texts] : {std::pair{"zh-TW", &strings_test::kListAZhTw},
                                          std::pair{"ja-JP", &strings_test::kListAJaJp}}) {
      auto it = texts->find(id);
      cases.push_back({a, language, id, it == texts->end() ? std::nullopt : std::optional(it->second)});
    }
  }
  ASSERT_EQ(strings_test::kListB.size(), 24u);
  for (const strings_test::ListBRow &row : strings_test::kListB) {
    if (row.id >= 11 && row.id <= 13) continue;  // the identity strings, replaced at load
    // An empty cell of the table stands for an ID that the package leaves out, so an empty text is
    // not expected as a string.
    const std::string *texts[] = {&row.en_us, &row.fr_fr, &row.zh_tw, &row.ja_jp};
    for (size_t l = 0; l < 4; ++l)
      cases.push_back({b, strings_test::kLanguages[l], row.id,
                       texts[l]->empty() ? std::nullopt : std::optional(*texts[l])});
  }
  // 720 cases for list A and 84 for list B, whose 24 rows lose the three identity strings. A row
  // lost from a table is caught here.
  ASSERT_EQ(cases.size(), 4u * 180 + 4u * 21);

  for (const Case &c : cases) {
    SCOPED_TRACE((c.handle == a ? "list A " : "list B ") + c.language + " " + std::to_string(c.id));
    std::optional<std::u16string> got = GetString(c.handle, c.language, c.id);
    if (!c.text) {
      // value_or serves the failure message, which shows the text that should not have been there.
      EXPECT_EQ(got, std::nullopt) << strings_test::Utf8(got.value_or(u""));
    } else {
      ASSERT_TRUE(got.has_value());
      // Both sides go through Utf8 so that a mismatch prints readable text. The table's text
      // passes through U16 first, which turns its glyph markers into the characters the blob
      // holds.
      EXPECT_EQ(strings_test::Utf8(*got), strings_test::Utf8(U16(*c.text)));
    }
  }
  // Before the identity strings are set, 11 to 13 carry en-US placeholder texts only.
  for (int id = 11; id <= 13; ++id) {
    // A missing string becomes an empty one here, so a single check covers both.
    EXPECT_NE(GetString(b, "en-US", id).value_or(u""), u"") << id;
    for (const char *language : {"fr-FR", "zh-TW", "ja-JP"}) EXPECT_EQ(GetString(b, language, id), std::nullopt);
  }
}

TEST_F(StringPackagesTest, RegisterStringPackageListJoinsTheBlobsInArgumentOrder) {
  InstallHii();
  // Two one-package blobs of other languages.
  auto blob_of = [](const std::vector<uint8_t> &package) {
    std::vector<uint8_t> blob;
    strings_test::Put32(blob, static_cast<uint32_t>(package.size() + 4));
    blob.insert(blob.end(), package.begin(), package.end());
    return blob;
  };
  // The vectors have to outlive the registration call, which is given bare pointers into them.
  std::vector<uint8_t> de = blob_of(strings_test::StringPackage("de-DE").String("Deutsch").Bytes());
  std::vector<uint8_t> it = blob_of(strings_test::StringPackage("it-IT").String("Italiano").Bytes());
  constexpr EFI_GUID kGuid = MakeGuid("0B5E1A2C-3D4F-4A6B-8C9D-0E1F2A3B4C5D");
  EFI_HII_HANDLE handle =
      Fn<strings_test::RegisterListFn>("RegisterStringPackageList")(&kGuid, image_.handle(), de.data(), it.data(),
                                                                     nullptr);
  ASSERT_NE(handle, nullptr);
  const sim::HiiPackageListRecord *record = hii_.Find(handle);
  // Each blob loses its 4-byte length, while the header and the end package, 24 bytes in all, are
  // added once for the whole list.
  EXPECT_EQ(record->contents.length, de.size() - 4 + it.size() - 4 + 24);
  ASSERT_EQ(record->contents.string_packages.size(), 2u);
  EXPECT_EQ(record->contents.string_packages[0].language, "de-DE");
  EXPECT_EQ(record->contents.string_packages[1].language, "it-IT");
}

TEST_F(StringPackagesTest, RegistersNothingWithoutBlobsPoolOrDatabase) {
  InstallHii();
  auto reg = Fn<strings_test::RegisterListFn>("RegisterStringPackageList");
  // A blob that is nothing but its own length: 4 bytes and no package.
  std::vector<uint8_t> empty = {4, 0, 0, 0};
  constexpr EFI_GUID kGuid = MakeGuid("0B5E1A2C-3D4F-4A6B-8C9D-0E1F2A3B4C5D");

  // The next allocation is armed to fail: no blob and an empty blob must leave it unused, so that
  // it is list A's that fails.
  firmware().faults().pool_allocation.FailNth(1);
  EXPECT_EQ(reg(&kGuid, image_.handle(), nullptr), nullptr);
  EXPECT_EQ(reg(&kGuid, image_.handle(), empty.data(), nullptr), nullptr);
  EXPECT_TRUE(hii_.CallsOf("NewPackageList").empty());
  // This call has something to build and so meets the armed failure. If one of the calls above had
  // allocated, the failure would be used up and a handle returned here.
  EXPECT_EQ(RegisterList(gStringPackageListAGuid, "mStringPackageBlobA"), nullptr);
  EXPECT_TRUE(hii_.CallsOf("NewPackageList").empty());
  firmware().faults().pool_allocation.Clear();

  // Now the allocation works and the database refuses: NewPackageList is called once, and the list
  // built for it has to be freed all the same.
  hii_.RefuseNewPackageList(gStringPackageListAGuid, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RegisterList(gStringPackageListAGuid, "mStringPackageBlobA"), nullptr);
  EXPECT_EQ(hii_.CallsOf("NewPackageList").size(), 1u);
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
  EXPECT_TRUE(hii_.Handles().empty());
}

// Registration and the identity strings need both protocols; with either missing the two
// initialisers register nothing, allocate nothing and read no version text.
TEST_F(StringPackagesTest, WithAnHiiProtocolMissingNothingIsRegistered) {
  struct Case {
    const char *what;
    bool database;
    bool string;
  };
  // In each case at least one protocol is missing, so one expectation holds for all three.
  for (const Case &c : {Case{"no database protocol", false, true}, Case{"no string protocol", true, false},
                        Case{"neither", false, false}}) {
    SCOPED_TRACE(c.what);
    // Clears the protocols already installed, such as those of the previous round, so that the
    // case's flags alone decide what the image finds.
    for (EFI_HANDLE handle : firmware().Handles()) {
      for (const EFI_GUID &guid : {gEfiHiiDatabaseProtocolGuid, gEfiHiiStringProtocolGuid})
        if (void *interface = firmware().FindProtocol(handle, guid)) firmware().UninstallProtocol(handle, guid, interface);
    }
    InstallHii(c.database, c.string);
    // Checks the setup first: the image's pointers have to be null exactly where the protocol is
    // missing, including any left from an earlier round.
    EXPECT_EQ(*image_.Variable<void *>("mHiiDatabase") != nullptr, c.database);
    EXPECT_EQ(*image_.Variable<void *>("mHiiString") != nullptr, c.string);
    size_t mark = world().trace().Mark();
    // The two initialisers report differently: A returns success although it registered nothing, B
    // aborts.
    EXPECT_EQ(Fn<strings_test::RegisterFn>("RegisterStringPackagesA")(image_.handle(), firmware().system_table()),
              EFI_SUCCESS);
    EXPECT_EQ(Fn<strings_test::RegisterFn>("RegisterStringPackagesB")(image_.handle(), firmware().system_table()),
              EFI_ABORTED);
    // No HII call of any kind, even when one of the protocols is there to be called.
    EXPECT_TRUE(hii_.calls().empty());
    EXPECT_TRUE(world().trace().Since(mark).empty());
    EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
  }
}

}  // namespace
