/*
 * Serves the HII database and HII string protocols to firmware images from package lists held in
 * memory. The EFIAPI functions note the entry with the firmware, and those with work to do recover
 * the HiiDatabase from This and forward to it, some after a chance for an injected fault. The
 * methods look up a record in lists_, settle a status in a HiiCall and leave through Record, which
 * appends it to calls_. A handle is the address of a record, so NewPackageList has to succeed
 * before the string calls or RemovePackageList find anything. Images can locate the protocols once
 * Install has run.
 */
#include "sim/firmware/hii_database.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/guids.h"

namespace sim {

namespace {

// This has to be a macro: the builtin gives the return address of the function it is expanded in,
// which here is the place in the image that made the call. Inside a helper function it would give
// an address in this file instead.
#define CALLER() __builtin_return_address(0)

// A null language becomes empty text, since building a std::string from null is undefined. That
// lets a call be recorded before its arguments are checked.
std::string LanguageText(const CHAR8 *language) { return language == nullptr ? std::string() : std::string(language); }

// Copies up to the terminating zero, and null gives empty text, so SetString can put its argument
// in the call record before validating it.
std::u16string Ucs2Text(const CHAR16 *text) {
  std::u16string out;
  if (text != nullptr)
    for (; *text != 0; ++text) out.push_back(*text);
  return out;
}

EFI_STATUS EFIAPI NewPackageListMember(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                       CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                       EFI_HII_HANDLE *Handle) {
  World::Current().firmware().Enter("HII NewPackageList", CALLER());
  // EFI_SUCCESS is zero, so the branch is taken for a failure status alone. It returns before the
  // database is reached, which means an injected failure changes no list and adds no entry to
  // calls_.
  if (EFI_STATUS failed = World::Current().firmware().Inject(FaultSite::kHiiNewPackageList, CALLER(),
                                                             [] { return std::string(); }))
    return failed;
  return HiiDatabase::From(This).NewPackageList(PackageList, DriverHandle, Handle, CALLER());
}

EFI_STATUS EFIAPI RemovePackageListMember(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  World::Current().firmware().Enter("HII RemovePackageList", CALLER());
  return HiiDatabase::From(This).RemovePackageList(Handle);
}

// Adding strings is for form browsers and setup drivers; nothing on this board does it.
EFI_STATUS EFIAPI NewStringMember(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, CONST CHAR8 *,
                                  CONST CHAR16 *, CONST EFI_STRING, CONST EFI_FONT_INFO *) {
  World::Current().firmware().Enter("HII NewString", CALLER());
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetStringMember(CONST EFI_HII_STRING_PROTOCOL *This, CONST CHAR8 *Language,
                                  EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                  UINTN *StringSize, EFI_FONT_INFO **StringFontInfo) {
  World::Current().firmware().Enter("HII GetString", CALLER());
  return HiiDatabase::From(This).GetString(Language, PackageList, StringId, String, StringSize, StringFontInfo);
}

EFI_STATUS EFIAPI SetStringMember(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                  EFI_STRING_ID StringId, CONST CHAR8 *Language, CONST EFI_STRING String,
                                  CONST EFI_FONT_INFO *StringFontInfo) {
  World::Current().firmware().Enter("HII SetString", CALLER());
  if (EFI_STATUS failed = World::Current().firmware().Inject(FaultSite::kHiiSetString, CALLER(), [&] {
        return "ID " + std::to_string(StringId) + " " + (Language != nullptr ? Language : "(null)");
      }))
    return failed;
  return HiiDatabase::From(This).SetString(PackageList, StringId, Language, String, StringFontInfo);
}

EFI_STATUS EFIAPI GetLanguagesMember(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                     CHAR8 *Languages, UINTN *LanguagesSize) {
  World::Current().firmware().Enter("HII GetLanguages", CALLER());
  if (EFI_STATUS failed = World::Current().firmware().Inject(FaultSite::kHiiGetLanguages, CALLER(),
                                                             [] { return std::string(); }))
    return failed;
  return HiiDatabase::From(This).GetLanguages(PackageList, Languages, LanguagesSize);
}

// No package of this database carries secondary languages.
EFI_STATUS EFIAPI GetSecondaryLanguagesMember(CONST EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CONST CHAR8 *, CHAR8 *,
                                              UINTN *) {
  World::Current().firmware().Enter("HII GetSecondaryLanguages", CALLER());
  return EFI_NOT_FOUND;
}

}  // namespace

// Fills both function tables and points each instance back at this object, which is what From
// relies on. A protocol member not assigned here stays null, because the instances are
// value-initialised. Nothing is installed yet.
HiiDatabase::HiiDatabase(World &world) : world_(world) {
  database_.protocol.NewPackageList = NewPackageListMember;
  database_.protocol.RemovePackageList = RemovePackageListMember;
  database_.self = this;
  string_.protocol.NewString = NewStringMember;
  string_.protocol.GetString = GetStringMember;
  string_.protocol.SetString = SetStringMember;
  string_.protocol.GetLanguages = GetLanguagesMember;
  string_.protocol.GetSecondaryLanguages = GetSecondaryLanguagesMember;
  string_.self = this;
}

HiiDatabase::~HiiDatabase() = default;

// Both protocols go on one handle, which is kept between calls. Install(true, false) followed by
// Install(false, true) therefore adds the string protocol to the same handle, as long as that
// handle still exists.
void HiiDatabase::Install(bool database, bool string) {
  // A handle whose last protocol was uninstalled is gone.
  if (handle_ == nullptr || !world_.firmware().HandleExists(handle_)) {
    handle_ = world_.firmware().NewHandle("hii database");
  }
  if (database) world_.firmware().InstallProtocol(&handle_, gEfiHiiDatabaseProtocolGuid, &database_.protocol);
  if (string) world_.firmware().InstallProtocol(&handle_, gEfiHiiStringProtocolGuid, &string_.protocol);
}

EFI_HII_DATABASE_PROTOCOL *HiiDatabase::database_protocol() { return &database_.protocol; }
EFI_HII_STRING_PROTOCOL *HiiDatabase::string_protocol() { return &string_.protocol; }

// The cast works because protocol is the first field of DatabaseInstance, so both share an
// address; keep that field first. The pointer must be the one this database installed, since a
// copy of the protocol structure has no self behind it. Null aborts the simulation, as a returned
// reference cannot express failure.
HiiDatabase &HiiDatabase::From(const EFI_HII_DATABASE_PROTOCOL *protocol) {
  if (protocol == nullptr) {
    std::fprintf(stderr, "sim: HII database member called with a null This\n");
    std::abort();
  }
  return *reinterpret_cast<const DatabaseInstance *>(protocol)->self;
}

// Same scheme as the database overload, resting on protocol being the first field of
// StringInstance.
HiiDatabase &HiiDatabase::From(const EFI_HII_STRING_PROTOCOL *protocol) {
  if (protocol == nullptr) {
    std::fprintf(stderr, "sim: HII string member called with a null This\n");
    std::abort();
  }
  return *reinterpret_cast<const StringInstance *>(protocol)->self;
}

std::vector<EFI_HII_HANDLE> HiiDatabase::Handles() const {
  std::vector<EFI_HII_HANDLE> handles;
  for (const auto &list : lists_) handles.push_back(list.get());
  return handles;
}

// The handle is compared as a bare address and not dereferenced, so a null or unknown handle
// simply gives null.
const HiiPackageListRecord *HiiDatabase::Find(EFI_HII_HANDLE handle) const {
  for (const auto &list : lists_)
    if (list.get() == handle) return list.get();
  return nullptr;
}

// Dropping const is valid here because the records in lists_ are themselves not const.
HiiPackageListRecord *HiiDatabase::Lookup(EFI_HII_HANDLE handle) {
  return const_cast<HiiPackageListRecord *>(Find(handle));
}

// The first match is the sole one, since NewPackageList turns away a GUID that is already stored.
EFI_HII_HANDLE HiiDatabase::FindByGuid(const EFI_GUID &guid) const {
  for (const auto &list : lists_)
    if (list->contents.guid == guid) return list.get();
  return nullptr;
}

// Reads the contents without adding to calls_ and without consulting the refusals, so a test can
// still see a string whose language it has refused. The first package that matches the language
// decides, as it does in PackageFor.
std::optional<std::u16string> HiiDatabase::String(EFI_HII_HANDLE handle, const std::string &language,
                                                  EFI_STRING_ID id) const {
  const HiiPackageListRecord *record = Find(handle);
  if (record == nullptr) return std::nullopt;
  for (const auto &package : record->contents.string_packages) {
    if (!SameLanguage(package.language, language)) continue;
    auto it = package.strings.find(id);
    if (it == package.strings.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

HiiStringPackage *HiiDatabase::PackageFor(HiiPackageListRecord &record, const std::string &language) {
  for (auto &package : record.contents.string_packages)
    if (SameLanguage(package.language, language)) return &package;
  return nullptr;
}

// Entries accumulate and NewPackageList takes the first match, so a second refusal of the same
// GUID has no effect until ClearRefusals.
void HiiDatabase::RefuseNewPackageList(const EFI_GUID &guid, EFI_STATUS status) {
  refused_lists_.emplace_back(guid, status);
}

// Unlike the GUID refusals, repeating the same language text replaces the earlier status.
void HiiDatabase::RefuseLanguage(const std::string &language, EFI_STATUS status) {
  refused_languages_[language] = status;
}

void HiiDatabase::ClearRefusals() {
  refused_lists_.clear();
  refused_languages_.clear();
}

// The handle is checked first, so an unknown list reports EFI_NOT_FOUND even when the language is
// refused. call.language must be filled in before this runs.
HiiPackageListRecord *HiiDatabase::Admit(HiiCall &call, EFI_HII_HANDLE handle) {
  HiiPackageListRecord *record = Lookup(handle);
  if (record == nullptr) {
    call.status = EFI_NOT_FOUND;
    return nullptr;
  }
  if (const EFI_STATUS *refused = Refusal(call.language)) {
    call.status = *refused;
    return nullptr;
  }
  return record;
}

// Walks the map instead of looking up the key because SameLanguage decides what matches. The
// result points into refused_languages_, so it must be used before the refusals change.
const EFI_STATUS *HiiDatabase::Refusal(const std::string &language) const {
  for (const auto &[refused, status] : refused_languages_)
    if (SameLanguage(refused, language)) return &status;
  return nullptr;
}

std::vector<HiiCall> HiiDatabase::CallsOf(const std::string &member) const {
  std::vector<HiiCall> out;
  for (const auto &call : calls_)
    if (call.member == member) out.push_back(call);
  return out;
}

// The status is copied out first because the call is then moved into calls_. Methods return
// through here on failure as well, so failed calls are recorded too.
EFI_STATUS HiiDatabase::Record(HiiCall call) {
  EFI_STATUS status = call.status;
  call.time_ns = world_.clock().NowNs();
  calls_.push_back(std::move(call));
  return status;
}

// The checks run in order: null arguments, refused GUID, parsing, duplicate GUID. *handle is
// written on success alone, so a failed call leaves the caller's variable as it was.
EFI_STATUS HiiDatabase::NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driver,
                                       EFI_HII_HANDLE *handle, const void *caller) {
  HiiCall call{"NewPackageList", nullptr, 0, {}, {}, EFI_SUCCESS};
  if (list == nullptr || handle == nullptr) {
    call.status = EFI_INVALID_PARAMETER;
    return Record(std::move(call));
  }
  // This comes before parsing, so a refused GUID gets its chosen status even if the list is
  // malformed, and no guest error is raised for it.
  for (const auto &[guid, status] : refused_lists_) {
    if (guid == list->PackageListGuid) {
      call.status = status;
      return Record(std::move(call));
    }
  }

  // A list in pool memory must fit its block; elsewhere its own length is all there is to go by.
  const auto *bytes = reinterpret_cast<const uint8_t *>(list);
  size_t available = list->PackageLength;
  // A header claiming 64 bytes inside a 40-byte pool block gives 40 available, so the parser is
  // not led past the end of the block.
  if (const PoolBlock *block = world_.firmware().memory().FindPool(list)) available = block->size;
  HiiParseResult parsed = ParseHiiPackageList(bytes, available);
  if (!parsed.list) {
    world_.GuestError("hii database", "NewPackageList of " + GuidToString(list->PackageListGuid) +
                                          " refused: " + parsed.error);
    call.status = EFI_INVALID_PARAMETER;
    return Record(std::move(call));
  }
  if (FindByGuid(parsed.list->guid) != nullptr) {
    call.status = EFI_INVALID_PARAMETER;  // the package list GUID is already in the database
    return Record(std::move(call));
  }

  // The record lives on the heap, so its address stays the same when the unique_ptr moves into
  // lists_ and when that vector grows. That is why the handle can be taken before the push.
  auto record = std::make_unique<HiiPackageListRecord>();
  record->contents = std::move(*parsed.list);
  record->driver = driver;
  record->owner = world_.firmware().CurrentOwner(caller);
  *handle = record.get();
  call.handle = record.get();
  lists_.push_back(std::move(record));
  return Record(std::move(call));
}

EFI_STATUS HiiDatabase::RemovePackageList(EFI_HII_HANDLE handle) {
  HiiCall call{"RemovePackageList", handle, 0, {}, {}, EFI_NOT_FOUND};
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (it->get() != handle) continue;
    // Erasing destroys the record and invalidates the iterator, so the loop has to stop here.
    // Pointers from Find to this record dangle from now on.
    lists_.erase(it);
    call.status = EFI_SUCCESS;
    break;
  }
  return Record(std::move(call));
}

EFI_STATUS HiiDatabase::GetString(const CHAR8 *language, EFI_HII_HANDLE handle, EFI_STRING_ID id,
                                  EFI_STRING string, UINTN *string_size, EFI_FONT_INFO **font_info) {
  HiiCall call{"GetString", handle, id, LanguageText(language), {}, EFI_SUCCESS};
  // A null buffer is accepted with a size of zero, which is how a caller asks for the length. Even
  // an empty string needs two bytes, so such a call ends at the size check and the copy below is
  // not reached with null.
  if (language == nullptr || string_size == nullptr || (string == nullptr && *string_size != 0)) {
    call.status = EFI_INVALID_PARAMETER;
    return Record(std::move(call));
  }
  HiiPackageListRecord *record = Admit(call, handle);
  if (record == nullptr) return Record(std::move(call));
  HiiStringPackage *package = PackageFor(*record, call.language);
  // A language without a package is told apart from a missing ID, which gives EFI_NOT_FOUND
  // further down.
  if (package == nullptr) {
    call.status = EFI_INVALID_LANGUAGE;
    return Record(std::move(call));
  }
  auto it = package->strings.find(id);
  if (it == package->strings.end()) {
    call.status = EFI_NOT_FOUND;
    return Record(std::move(call));
  }
  // Sizes are in bytes and include the terminator: "Boot" needs (4 + 1) * 2 = 10.
  UINTN needed = (it->second.size() + 1) * sizeof(CHAR16);
  if (*string_size < needed) {
    *string_size = needed;
    call.status = EFI_BUFFER_TOO_SMALL;
    return Record(std::move(call));
  }
  std::memcpy(string, it->second.c_str(), needed);
  *string_size = needed;
  // This database keeps no font information with its strings.
  if (font_info != nullptr) *font_info = nullptr;
  // Text is recorded for a completed read alone; a size query leaves it empty.
  call.text = it->second;
  return Record(std::move(call));
}

EFI_STATUS HiiDatabase::SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8 *language,
                                  const CHAR16 *string, const EFI_FONT_INFO *font_info) {
  HiiCall call{"SetString", handle, id, LanguageText(language), Ucs2Text(string), EFI_SUCCESS};
  if (language == nullptr || string == nullptr) {
    call.status = EFI_INVALID_PARAMETER;
    return Record(std::move(call));
  }
  HiiPackageListRecord *record = Admit(call, handle);
  if (record == nullptr) return Record(std::move(call));
  if (font_info != nullptr) {
    call.status = EFI_UNSUPPORTED;  // no font packages here to refer to
    return Record(std::move(call));
  }
  // A missing language counts as EFI_NOT_FOUND here, while GetString answers EFI_INVALID_LANGUAGE.
  HiiStringPackage *package = PackageFor(*record, call.language);
  // An ID the package skips takes the text: the skip block gives way to a string block. An ID
  // past the package's blocks is not in the database.
  if (package == nullptr || id == 0 || id > package->last_id) {
    // With last_id 5, IDs 1 to 5 are accepted, including one that was skipped, while 0 and 6 end
    // here.
    call.status = EFI_NOT_FOUND;
    return Record(std::move(call));
  }
  package->strings[id] = call.text;
  // The decoded string map alone has changed; the stored package bytes remain as they were
  // registered.
  return Record(std::move(call));
}

EFI_STATUS HiiDatabase::GetLanguages(EFI_HII_HANDLE handle, CHAR8 *languages, UINTN *languages_size) {
  HiiCall call{"GetLanguages", handle, 0, {}, {}, EFI_SUCCESS};
  if (languages_size == nullptr || (languages == nullptr && *languages_size != 0)) {
    call.status = EFI_INVALID_PARAMETER;
    return Record(std::move(call));
  }
  // Uses Lookup and not Admit, so a refused language neither fails this call nor disappears from
  // the result.
  HiiPackageListRecord *record = Lookup(handle);
  if (record == nullptr || record->contents.string_packages.empty()) {
    call.status = EFI_NOT_FOUND;
    return Record(std::move(call));
  }
  // Languages are joined in package order: "en" and "fr" give "en;fr", five characters, so six
  // bytes are needed with the terminator.
  std::string text;
  for (const auto &package : record->contents.string_packages) {
    if (!text.empty()) text += ';';
    text += package.language;
  }
  // Set before the size check, so the record shows the list even when the buffer is too small.
  call.language = text;
  UINTN needed = text.size() + 1;
  if (*languages_size < needed) {
    *languages_size = needed;
    call.status = EFI_BUFFER_TOO_SMALL;
    return Record(std::move(call));
  }
  std::memcpy(languages, text.c_str(), needed);
  *languages_size = needed;
  return Record(std::move(call));
}

}  // namespace sim
