// The HII database: EFI_HII_DATABASE_PROTOCOL (NewPackageList, RemovePackageList) and
// EFI_HII_STRING_PROTOCOL (GetString, SetString, GetLanguages) as UEFI defines
// them, over package lists that NewPackageList validates and copies. A malformed list is refused
// with EFI_INVALID_PARAMETER, recorded as a guest error, and nothing of it is stored.
//
// The protocols are installed when a board or a test calls Install(), so either can be absent.
// A test can refuse NewPackageList for one GUID and the string calls for one language.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/protocols/hii.h"
#include "sim/firmware/hii_package.h"
#include "sim/world.h"

namespace sim {

struct HiiPackageListRecord {
  HiiPackageListContents contents;
  EFI_HANDLE driver = nullptr;
  std::string owner;  // image that registered it
};

struct HiiCall {
  std::string member;  // "NewPackageList", "GetString", "SetString", "GetLanguages", ...
  EFI_HII_HANDLE handle = nullptr;
  EFI_STRING_ID id = 0;
  std::string language;
  std::u16string text;  // SetString: the text given; GetString: the text returned
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t time_ns = 0;  // virtual time of the call
};

class HiiDatabase : public Component {
 public:
  explicit HiiDatabase(World &world);
  ~HiiDatabase() override;
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  // Installs the two protocols on a handle of their own; either may be left out.
  void Install(bool database = true, bool string = true);
  EFI_HANDLE handle() const { return handle_; }
  EFI_HII_DATABASE_PROTOCOL *database_protocol();
  EFI_HII_STRING_PROTOCOL *string_protocol();

  // ---- Contents (board, test and report access, never counted as calls).
  std::vector<EFI_HII_HANDLE> Handles() const;  // in registration order
  const HiiPackageListRecord *Find(EFI_HII_HANDLE handle) const;
  EFI_HII_HANDLE FindByGuid(const EFI_GUID &guid) const;
  std::optional<std::u16string> String(EFI_HII_HANDLE handle, const std::string &language, EFI_STRING_ID id) const;

  // ---- Faults.
  // NewPackageList for this GUID fails with `status` and stores nothing.
  void RefuseNewPackageList(const EFI_GUID &guid, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  // GetString and SetString for this language fail with `status` and change nothing.
  void RefuseLanguage(const std::string &language, EFI_STATUS status = EFI_OUT_OF_RESOURCES);
  void ClearRefusals();

  // Every member call the images made, in order.
  const std::vector<HiiCall> &calls() const { return calls_; }
  std::vector<HiiCall> CallsOf(const std::string &member) const;
  void ClearCalls() { calls_.clear(); }

  // Used by the EFIAPI members.
  static HiiDatabase &From(const EFI_HII_DATABASE_PROTOCOL *protocol);
  static HiiDatabase &From(const EFI_HII_STRING_PROTOCOL *protocol);
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driver, EFI_HII_HANDLE *handle,
                            const void *caller);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id, EFI_STRING string,
                       UINTN *string_size, EFI_FONT_INFO **font_info);
  EFI_STATUS SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8 *language, const CHAR16 *string,
                       const EFI_FONT_INFO *font_info);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *languages_size);

  struct DatabaseInstance {
    EFI_HII_DATABASE_PROTOCOL protocol;
    HiiDatabase *self;
  };
  struct StringInstance {
    EFI_HII_STRING_PROTOCOL protocol;
    HiiDatabase *self;
  };

 private:
  HiiPackageListRecord *Lookup(EFI_HII_HANDLE handle);
  HiiStringPackage *PackageFor(HiiPackageListRecord &record, const std::string &language);
  const EFI_STATUS *Refusal(const std::string &language) const;
  // The list a string call names, when it exists and the call's language is not refused; else
  // null with the call's status set.
  HiiPackageListRecord *Admit(HiiCall &call, EFI_HII_HANDLE handle);
  EFI_STATUS Record(HiiCall call);

  World &world_;
  DatabaseInstance database_{};
  StringInstance string_{};
  EFI_HANDLE handle_ = nullptr;
  // Records never move, so their address is the EFI_HII_HANDLE.
  std::vector<std::unique_ptr<HiiPackageListRecord>> lists_;
  std::vector<std::pair<EFI_GUID, EFI_STATUS>> refused_lists_;
  std::map<std::string, EFI_STATUS> refused_languages_;
  std::vector<HiiCall> calls_;
};

}  // namespace sim
