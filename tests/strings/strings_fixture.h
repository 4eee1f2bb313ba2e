// A small world for the string package and identity tests: the HII database with its protocols,
// the flash window holding the version data table, and a loaded image whose firmware tables are
// set as its entry would set them, so that one routine at a time can be called by symbol.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/hii.h"
#include "sim/boards/strings_board.h"
#include "sim/chipset/flash_window.h"
#include "sim/firmware/hii_database.h"
#include "tests/support/fixture.h"

namespace strings_test {

using LocateHiiFn = EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
using RegisterFn = EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
using RegisterListFn = EFI_HII_HANDLE (*)(const EFI_GUID *, EFI_HANDLE, const void *, ...);
using ReadVersionTextFn = EFI_STATUS (*)(UINT32, UINT64 *, CHAR16 *);
using SetIdentityStringsFn = VOID (*)(EFI_HII_HANDLE);
using SetForAllFn = EFI_STRING_ID (*)(EFI_HII_HANDLE, EFI_STRING_ID, const CHAR16 *);
using GetLanguagesFn = CHAR8 *(*)(EFI_HII_HANDLE);

inline const std::vector<std::string> kLanguages = {"en-US", "fr-FR", "zh-TW", "ja-JP"};

class StringsTest : public test::WorldTest {
 protected:
  explicit StringsTest(const sim::LoadOptions &options = {})
      : hii_(world().AddComponent<sim::HiiDatabase>(world())),
        window_(sim::EnsureFlashWindow(world())),
        image_(Load(options)) {
    *image_.Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = firmware().system_table();
    *image_.Variable<EFI_BOOT_SERVICES *>("mBootServices") = firmware().boot_services();
  }

  // Installs the protocols and lets the image find them.
  void InstallHii(bool database = true, bool string = true) {
    hii_.Install(database, string);
    Fn<LocateHiiFn>("LocateHiiProtocols")(image_.handle(), firmware().system_table());
  }

  template <class F>
  F Fn(const char *name) {
    return image_.Function<F>(name);
  }
  const uint8_t *Blob(const char *name) { return image_.Variable<uint8_t>(name); }
  static uint32_t BlobLength(const uint8_t *blob) {
    return uint32_t(blob[0]) | (uint32_t(blob[1]) << 8) | (uint32_t(blob[2]) << 16) | (uint32_t(blob[3]) << 24);
  }

  EFI_HII_HANDLE RegisterList(const EFI_GUID &guid, const char *blob) {
    return Fn<RegisterListFn>("RegisterStringPackageList")(&guid, image_.handle(), Blob(blob), nullptr);
  }

  void WriteVersionTable(const sim::VersionTableTexts &texts) {
    std::vector<uint8_t> table = sim::VersionTableBytes(texts);
    window_.WriteImage(sim::kVersionTableAddress, table.data(), table.size());
  }

  // A string as an image reads it through the string protocol, or nothing when GetString fails.
  std::optional<std::u16string> GetString(EFI_HII_HANDLE handle, const std::string &language, EFI_STRING_ID id) {
    EFI_HII_STRING_PROTOCOL *str = hii_.string_protocol();
    UINTN size = 0;
    if (str->GetString(str, language.c_str(), handle, id, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
      return std::nullopt;
    std::vector<CHAR16> buffer(size / sizeof(CHAR16));
    if (str->GetString(str, language.c_str(), handle, id, buffer.data(), &size, nullptr) != EFI_SUCCESS)
      return std::nullopt;
    return std::u16string(buffer.data());
  }

  // Byte reads of the version data table region since `mark`.
  std::vector<sim::Access> TableReads(size_t mark) {
    std::vector<sim::Access> reads;
    for (const auto &a : world().trace().Since(mark))
      if (a.address >= sim::kFlashWindowBase && a.space == sim::AddressSpace::kMemory) reads.push_back(a);
    return reads;
  }

  sim::HiiDatabase &hii_;
  sim::FlashWindow &window_;
  sim::LoadedImage &image_;
};

}  // namespace strings_test
