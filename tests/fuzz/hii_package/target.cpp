// The simulator's HII package list parser over arbitrary bytes, then, for a list it accepts, the
// database's NewPackageList and every string of every language read back through the string
// protocol. A list is accepted only whole: its packages lie inside its length and end with the end
// package, and every string read back is the one the parser decoded.
#include <cstring>
#include <string>
#include <vector>

#include "platform/protocols/hii.h"
#include "sim/firmware/hii_database.h"
#include "sim/firmware/hii_package.h"
#include "sim/world.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_target.h"

TOLVANE_FUZZ_TARGET(hii_package)(const uint8_t *data, size_t size) {
  // The list in a block of exactly its size, so a read past it is seen.
  std::vector<uint8_t> bytes(data, data + size);
  sim::HiiParseResult parsed = sim::ParseHiiPackageList(bytes.data(), bytes.size());
  if (!parsed.list) {
    FUZZ_CHECK(!parsed.error.empty(), "a refusal says why");
    return;
  }
  const sim::HiiPackageListContents &list = *parsed.list;
  FUZZ_CHECK(list.length <= size && list.length >= 24, "the list lies inside the bytes given");
  FUZZ_CHECK(!list.packages.empty() && list.packages.back().type == 0xDF, "the list ends with the end package");
  size_t sum = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (const sim::HiiPackage &package : list.packages) sum += package.bytes.size();
  FUZZ_CHECK(sum == list.length, "the header and the packages fill the list's length");

  sim::World world;
  sim::HiiDatabase &hii = world.AddComponent<sim::HiiDatabase>(world);
  hii.Install();
  EFI_HII_HANDLE handle = nullptr;
  EFI_HII_DATABASE_PROTOCOL *database = hii.database_protocol();
  EFI_STATUS status = database->NewPackageList(
      database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(bytes.data()), nullptr, &handle);
  FUZZ_CHECK(status == EFI_SUCCESS, "the database takes a list the parser accepts");
  EFI_HII_STRING_PROTOCOL *strings = hii.string_protocol();
  UINTN languages_size = 0;
  strings->GetLanguages(strings, handle, nullptr, &languages_size);
  std::vector<CHAR8> languages(languages_size + 1);
  strings->GetLanguages(strings, handle, languages.data(), &languages_size);
  for (const sim::HiiStringPackage &package : list.string_packages) {
    for (const auto &[id, text] : package.strings) {
      UINTN text_size = 0;
      std::string language = package.language;
      if (strings->GetString(strings, language.c_str(), handle, id, nullptr, &text_size, nullptr) !=
          EFI_BUFFER_TOO_SMALL)
        continue;  // an earlier package of the same language answers for this ID
      std::vector<CHAR16> read(text_size / 2 + 1);
      FUZZ_CHECK(
          strings->GetString(strings, language.c_str(), handle, id, read.data(), &text_size, nullptr) == EFI_SUCCESS,
          "a string read with the size the database gave");
      FUZZ_CHECK(std::u16string(reinterpret_cast<const char16_t *>(read.data())) == text,
                 "the database answers the string the parser decoded");
    }
  }
  world.ClearGuestErrors();
}
