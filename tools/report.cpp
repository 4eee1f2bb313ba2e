#include "tools/report.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tool {

namespace {

std::vector<Section> &Registry() {
  static std::vector<Section> sections;
  return sections;
}

std::string KeyOf(const char *title) {
  std::string key;
  for (const char *c = title; *c != '\0'; ++c)
    key += std::isalnum(static_cast<unsigned char>(*c)) ? char(std::tolower(static_cast<unsigned char>(*c))) : '_';
  return key;
}

}  // namespace

SectionRegistrar::SectionRegistrar(int order, const char *title, SectionFn print) {
  Registry().push_back(Section{order, title, KeyOf(title), print, nullptr, nullptr});
}

SectionRegistrar::SectionRegistrar(int order, const char *title, const char *key, CollectFn collect,
                                   RenderFn render) {
  Registry().push_back(Section{order, title, key, nullptr, collect, render});
}

std::vector<Section> Sections() {
  std::vector<Section> sorted = Registry();
  std::stable_sort(sorted.begin(), sorted.end(), [](const Section &a, const Section &b) { return a.order < b.order; });
  return sorted;
}

std::vector<CollectedSection> CollectSections(Session &session, const std::vector<Section> &sections) {
  std::vector<CollectedSection> collected;
  for (const Section &section : sections) {
    if (section.collect != nullptr) {
      collected.push_back(CollectedSection{&section, section.collect(session)});
    } else {
      std::ostringstream text;
      section.print(text, session);
      collected.push_back(CollectedSection{&section, nlohmann::json{{"text", text.str()}}});
    }
  }
  return collected;
}

void RenderSection(std::ostream &out, const CollectedSection &collected, const Style &style) {
  Heading(out, style, collected.section->title);
  if (collected.section->render != nullptr)
    collected.section->render(out, collected.facts, style);
  else
    out << collected.facts.value("text", "");
}

void Heading(std::ostream &out, const Style &style, const std::string &title) {
  out << "\n" << style(Style::kHeading, title + ":") << "\n";
}

}  // namespace tool
