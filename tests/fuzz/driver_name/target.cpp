// The driver name lookup over arbitrary language strings: the requested language, and for the
// inner lookup also the supported-language list and the table rows. Each string lies in a buffer
// of exactly its size, so ASan sees any read past its NUL; the answer must equal a plain model of
// the matching rules (ISO 639-2: three characters of a run of codes; RFC 4646: the whole request
// equals one ';'-separated tag; a table row's tag matches a request that begins with it).
//
// The lookup is a pure function of its arguments with no module state, so its two sources are
// compiled into this target: ASan and the fuzzer's coverage then see inside it, which they cannot
// in the uninstrumented host image.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_name.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// A NUL-terminated copy in a heap block of exactly its size.
std::unique_ptr<char[]> Exact(const std::string &text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// The tags of a ';'-separated list as the lookup walks it: the first from the start (empty when the
// list starts with ';'), every later one past all the ';' that follow the one before.
std::vector<std::string> Tags(const std::string &list) {
  std::vector<std::string> tags;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    tags.push_back(list.substr(at, end - at));
    at = end;
    while (at < list.size() && list[at] == ';') ++at;
  }
  return tags;
}

bool ModelSupported(const std::string &request, const std::string &supported, bool iso) {
  if (iso) {
    for (size_t at = 0; at + 3 <= supported.size(); at += 3)
      if (request.size() >= 3 && request.compare(0, 3, supported, at, 3) == 0) return true;
    return false;
  }
  for (const std::string &tag : Tags(supported))
    if (request == tag) return true;
  return false;
}

// The row whose tags first match, or -1.
int ModelRow(const std::string &request, const std::vector<std::string> &rows) {
  for (size_t row = 0; row < rows.size(); ++row)
    for (const std::string &tag : Tags(rows[row]))
      if (request.compare(0, tag.size(), tag) == 0 && request.size() >= tag.size()) return static_cast<int>(row);
  return -1;
}

// Strings of the input, separated by NUL bytes.
std::vector<std::string> Fields(const std::vector<uint8_t> &bytes) {
  std::vector<std::string> fields(1);
  for (uint8_t byte : bytes) {
    if (byte == 0)
      fields.emplace_back();
    else
      fields.back().push_back(static_cast<char>(byte));
  }
  return fields;
}

}  // namespace

TOLVANE_FUZZ_TARGET(driver_name)(const uint8_t *data, size_t size) {
  fuzz::Reader input(data, size);
  const uint8_t mode = input.Byte();
  const bool iso = (mode & 1) != 0;
  std::vector<std::string> fields = Fields(input.Rest());
  const std::string request = fields[0];
  auto request_copy = Exact(request);

  CHAR16 sentinel = 0;
  CHAR16 *name = &sentinel;

  if ((mode & 2) == 0) {
    // Through the protocol instance the firmware calls.
    auto *instance = iso ? const_cast<EFI_COMPONENT_NAME_PROTOCOL *>(&mComponentName)
                         : reinterpret_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
                               const_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(&mComponentName2));
    EFI_STATUS status = GetDriverName(instance, request_copy.get(), &name);
    bool supported = ModelSupported(request, iso ? "eng" : "en", iso);
    bool found = supported && ModelRow(request, {"eng;en"}) == 0;
    FUZZ_CHECK(status == (found ? EFI_SUCCESS : EFI_UNSUPPORTED), "GetDriverName(\"" + request + "\") status");
    FUZZ_CHECK(found ? name == DriverNameTable[0].Name : name == &sentinel, "GetDriverName(\"" + request + "\") name");
    CHAR16 *controller = &sentinel;
    FUZZ_CHECK(GetControllerName(instance, nullptr, nullptr, request_copy.get(), &controller) == EFI_UNSUPPORTED &&
                   controller == &sentinel,
               "GetControllerName answers");
    return;
  }

  // The inner lookup with a supported list and table rows of the input's own. An ISO 639-2 list is
  // a run of whole three-letter codes, as every caller builds it.
  std::string supported = fields.size() > 1 ? fields[1] : "";
  if (iso) supported.resize(supported.size() / 3 * 3);
  std::vector<std::string> rows(fields.begin() + (fields.size() > 1 ? 2 : 1), fields.end());
  if (rows.size() > 8) rows.resize(8);
  auto supported_copy = Exact(supported);
  std::vector<std::unique_ptr<char[]>> row_copies;
  std::vector<std::u16string> row_names;
  auto table = std::make_unique<DRIVER_NAME_ENTRY[]>(rows.size() + 1);
  row_names.reserve(rows.size());
  for (size_t row = 0; row < rows.size(); ++row) {
    row_copies.push_back(Exact(rows[row]));
    row_names.push_back(u"row " + std::u16string(1, static_cast<char16_t>(u'0' + row)));
    table[row] = DRIVER_NAME_ENTRY{row_copies.back().get(), row_names.back().c_str()};
  }
  table[rows.size()] = DRIVER_NAME_ENTRY{nullptr, nullptr};

  // Absent arguments, chosen by the mode.
  const bool no_request = (mode & 0x04) != 0 && (mode & 0x18) == 0x18;
  const bool no_out = (mode & 0x04) != 0 && (mode & 0x18) == 0x10;
  const bool no_supported = (mode & 0x04) != 0 && (mode & 0x18) == 0x08;
  const bool no_table = (mode & 0x04) != 0 && (mode & 0x18) == 0x00;
  EFI_STATUS status =
      FindLanguageString(no_request ? nullptr : request_copy.get(), no_supported ? nullptr : supported_copy.get(),
                         no_table ? nullptr : table.get(), no_out ? nullptr : &name, iso ? TRUE : FALSE);
  EFI_STATUS expected;
  int row = -1;
  if (no_request || no_out) {
    expected = EFI_INVALID_PARAMETER;
  } else if (no_supported || no_table || !ModelSupported(request, supported, iso)) {
    expected = EFI_UNSUPPORTED;
  } else {
    row = ModelRow(request, rows);
    expected = row < 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
  }
  FUZZ_CHECK(status == expected, "FindLanguageString(\"" + request + "\", \"" + supported + "\") status");
  FUZZ_CHECK(row >= 0 ? name == table[row].Name : name == &sentinel, "FindLanguageString result");
}
