// Boot report: the TSC frequency the driver published against the board's true one, the string
// package lists in the HII database with their strings per language, and the identity strings of
// list B in every language, read through the HII string protocol as a user of the list would.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/firmware/hii_database.h"
#include "sim/guest_memory.h"
#include "sim/world.h"
#include "tools/format.h"
#include "tools/json_keys.h"
#include "tools/report.h"

namespace tool {

namespace {

using nlohmann::json;

// The glyph width controls shown as {W} and {N}.
std::string Shown(const std::u16string &text) {
  // These two codes have no glyph of their own and would vanish in the output. U+FFF1, A, U+FFF0,
  // b is shown as {W}A{N}b.
  std::string out;
  for (char16_t c : text) {
    if (c == u'\xFFF1')
      out += "{W}";
    else if (c == u'\xFFF0')
      out += "{N}";
    else
      out += Utf8(std::u16string(1, c));
  }
  return out;
}

// Lists other than A and B share one name, so RenderStrings prints the GUID beside it to tell them
// apart.
std::string ListName(const EFI_GUID &guid) {
  if (guid == gStringPackageListAGuid) return "list A";
  if (guid == gStringPackageListBGuid) return "list B";
  return "another list";
}

// ---- TSC frequency.

json CollectTsc(Session &session) {
  sim::World &world = session.world;
  auto *published =
      sim::GuestObject(world, static_cast<const UINT64 *>(world.firmware().FindConfigurationTable(gTscFrequencyTableGuid)));
  json facts = {{"true_hz", world.tsc_hz()}, {"guid", sim::GuidToString(gTscFrequencyTableGuid)},
                {"measured_hz", nullptr}, {"error_ppm", nullptr}};
  if (published == nullptr) return facts;
  double ppm = (static_cast<double>(*published) - static_cast<double>(world.tsc_hz())) /
               static_cast<double>(world.tsc_hz()) * 1e6;
  facts["measured_hz"] = *published;
  facts["error_ppm"] = ppm;
  return facts;
}

void RenderTsc(std::ostream &out, const json &facts, const Style &style) {
  if (!Has(facts, "measured_hz")) {
    out << "  " << style(Style::kWarn, "no TSC frequency entry in the configuration table") << "; true "
        << Hz(facts["true_hz"]) << "\n";
    return;
  }
  char error[32];
  std::snprintf(error, sizeof error, "%+.0f ppm", facts["error_ppm"].get<double>());
  TextTable table;
  table.AlignRight(1);
  table.Row({"measured", Hz(facts["measured_hz"]), "configuration table " + facts["guid"].get<std::string>()});
  table.Row({"true", Hz(facts["true_hz"]), "the board's"});
  table.Row({"error", error});
  table.Print(out);
}

// ---- HII string packages and the identity strings.

std::optional<std::u16string> GetString(EFI_HII_STRING_PROTOCOL *str, EFI_HII_HANDLE handle,
                                        const std::string &language, EFI_STRING_ID id) {
  // The first call offers no buffer and exists to learn the size. Only EFI_BUFFER_TOO_SMALL means
  // there is a string to fetch, so any other status ends as no text.
  UINTN size = 0;
  if (str->GetString(str, language.c_str(), handle, id, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return std::nullopt;
  // The size is in bytes, the vector counts CHAR16 units. A string of 10 bytes gets 10 / 2 + 1 = 6
  // units, and the extra zero ends the text even if the protocol wrote no terminator within its 10
  // bytes.
  std::vector<CHAR16> buffer(size / sizeof(CHAR16) + 1, 0);
  if (str->GetString(str, language.c_str(), handle, id, buffer.data(), &size, nullptr) != EFI_SUCCESS)
    return std::nullopt;
  // Building from the pointer stops at the first zero, so the terminator and the spare unit don't
  // become part of the text.
  return std::u16string(buffer.data());
}

json CollectStrings(Session &session) {
  sim::HiiDatabase *hii = session.world.Find<sim::HiiDatabase>();
  if (hii == nullptr) return {{"database", false}, {"lists", nullptr}, {"identity", nullptr}};
  json lists = json::array();
  for (EFI_HII_HANDLE handle : hii->Handles()) {
    const sim::HiiPackageListRecord *record = hii->Find(handle);
    json packages = json::array();
    for (const sim::HiiStringPackage &package : record->contents.string_packages)
      packages.push_back({{"language", package.language},
                          {"strings", package.strings.size()},
                          {"last_id", package.last_id}});
    lists.push_back({{"guid", sim::GuidToString(record->contents.guid)},
                     {"name", ListName(record->contents.guid)},
                     {"package_length", record->contents.length},
                     {"owner", record->owner},
                     {"string_packages", packages}});
  }
  json facts = {{"database", true}, {"lists", lists}, {"identity", nullptr}};

  EFI_HII_HANDLE list_b = hii->FindByGuid(gStringPackageListBGuid);
  if (list_b == nullptr) return facts;
  const struct {
    EFI_STRING_ID id;
    const char *what;
  } kIdentity[] = {{11, "firmware version"}, {12, "product"}, {13, "code-base version"}};
  json identity = json::array();
  for (const auto &entry : kIdentity) {
    json texts = json::array();
    for (const sim::HiiStringPackage &package : hii->Find(list_b)->contents.string_packages) {
      std::optional<std::u16string> text = GetString(hii->string_protocol(), list_b, package.language, entry.id);
      texts.push_back({{"language", package.language}, {"text", text ? json(Shown(*text)) : json(nullptr)}});
    }
    identity.push_back({{"id", entry.id}, {"what", entry.what}, {"texts", texts}});
  }
  facts["identity"] = identity;
  return facts;
}

void RenderStrings(std::ostream &out, const json &facts, const Style &style) {
  if (!facts["database"].get<bool>()) {
    out << "  the board has no HII database\n";
    return;
  }
  if (facts["lists"].empty()) out << "  " << style(Style::kWarn, "no package list registered") << "\n";
  for (const json &list : facts["lists"]) {
    out << "  " << list["name"].get<std::string>() << "  " << list["guid"].get<std::string>() << "  "
        << Size(list["package_length"]) << " from " << list["owner"].get<std::string>() << "\n";
    TextTable table("    ");
    table.AlignRight(1);
    for (const json &package : list["string_packages"])
      table.Row({package["language"], Grouped(package["strings"]) + " strings",
                 "of IDs 1 to " + std::to_string(package["last_id"].get<int>())});
    table.Print(out);
  }
  if (!Has(facts, "identity")) return;
  out << "  identity strings of list B, through the HII string protocol:\n";
  for (const json &entry : facts["identity"]) {
    out << "    " << entry["id"].get<int>() << " " << entry["what"].get<std::string>() << "\n";
    TextTable table("      ");
    for (const json &text : entry["texts"])
      table.Row({text["language"], text["text"].is_null() ? style(Style::kWarn, "(none)")
                                                          : "\"" + text["text"].get<std::string>() + "\""});
    table.Print(out);
  }
}

// Two sections come from this one source. They share no facts: each renderer gets only what its
// own collector returned.
const SectionRegistrar kTsc(60, "TSC frequency", "tsc_frequency", &CollectTsc, &RenderTsc);
const SectionRegistrar kStrings(70, "HII string packages", "hii_strings", &CollectStrings, &RenderStrings);

}  // namespace

}  // namespace tool
