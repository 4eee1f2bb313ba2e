// Boot report: the TSC frequency the driver published against the board's true one, the string
// package lists in the HII database with their strings per language, and the identity strings of
// list B in every language, read through the HII string protocol as a user of the list would.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/firmware/hii_database.h"
#include "sim/world.h"
#include "tools/report.h"

namespace {

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// UCS-2 to UTF-8; the glyph width controls are shown as {W} and {N}.
std::string Text(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c == u'\xFFF1') {
      out += "{W}";
    } else if (c == u'\xFFF0') {
      out += "{N}";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ListName(const EFI_GUID &guid) {
  if (guid == gStringPackageListAGuid) return "list A";
  if (guid == gStringPackageListBGuid) return "list B";
  return "another image's list";
}

void ReportTsc(std::ostream &out, tool::Session &session) {
  sim::World &world = session.world;
  auto *published = static_cast<const UINT64 *>(world.firmware().FindConfigurationTable(gTscFrequencyTableGuid));
  uint64_t truth = world.tsc_hz();
  if (published == nullptr) {
    out << "  no TSC frequency entry in the configuration table (true frequency " << Grouped(truth) << " Hz)\n";
    return;
  }
  double ppm = (static_cast<double>(*published) - static_cast<double>(truth)) / static_cast<double>(truth) * 1e6;
  char error[32];
  std::snprintf(error, sizeof error, "%+.0f ppm", ppm);
  out << "  measured " << Grouped(*published) << " Hz (configuration table " << sim::GuidToString(gTscFrequencyTableGuid)
      << ")\n  true     " << Grouped(truth) << " Hz\n  error    " << error << "\n";
}

std::optional<std::u16string> GetString(EFI_HII_STRING_PROTOCOL *str, EFI_HII_HANDLE handle, const std::string &language,
                                        EFI_STRING_ID id) {
  UINTN size = 0;
  if (str->GetString(str, language.c_str(), handle, id, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return std::nullopt;
  std::vector<CHAR16> buffer(size / sizeof(CHAR16) + 1, 0);
  if (str->GetString(str, language.c_str(), handle, id, buffer.data(), &size, nullptr) != EFI_SUCCESS)
    return std::nullopt;
  return std::u16string(buffer.data());
}

void ReportStrings(std::ostream &out, tool::Session &session) {
  sim::HiiDatabase *hii = session.world.Find<sim::HiiDatabase>();
  if (hii == nullptr) {
    out << "  the board has no HII database\n";
    return;
  }
  if (hii->Handles().empty()) out << "  no package list registered\n";
  for (EFI_HII_HANDLE handle : hii->Handles()) {
    const sim::HiiPackageListRecord *record = hii->Find(handle);
    out << "  " << sim::GuidToString(record->contents.guid) << " (" << ListName(record->contents.guid)
        << "), PackageLength " << record->contents.length << " bytes, from " << record->owner << "\n";
    for (const sim::HiiStringPackage &package : record->contents.string_packages) {
      char line[96];
      std::snprintf(line, sizeof line, "    %-6s %3zu strings of IDs 1 to %u\n", package.language.c_str(),
                    package.strings.size(), package.last_id);
      out << line;
    }
  }

  EFI_HII_HANDLE list_b = hii->FindByGuid(gStringPackageListBGuid);
  if (list_b == nullptr) return;
  out << "\n  Identity strings of list B, through the HII string protocol:\n";
  const struct {
    EFI_STRING_ID id;
    const char *what;
  } kIdentity[] = {{11, "firmware version"}, {12, "product"}, {13, "code-base version"}};
  EFI_HII_STRING_PROTOCOL *str = hii->string_protocol();
  for (const auto &identity : kIdentity) {
    out << "    " << identity.id << " " << identity.what << ":\n";
    for (const sim::HiiStringPackage &package : hii->Find(list_b)->contents.string_packages) {
      std::optional<std::u16string> text = GetString(str, list_b, package.language, identity.id);
      out << "      " << package.language << "  " << (text ? "\"" + Text(*text) + "\"" : "(none)") << "\n";
    }
  }
}

const tool::SectionRegistrar kTsc(60, "TSC frequency", &ReportTsc);
const tool::SectionRegistrar kStrings(70, "HII string packages", &ReportStrings);

}  // namespace
