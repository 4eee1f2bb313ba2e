/*
 * Holds the report sections that SectionRegistrar objects add during static initialisation, and
 * sorts, collects and renders them.
 */
#include "tools/report.h"

#include <algorithm>

namespace tool {

namespace {

std::vector<Section> &Registry() {
  // Created on first use, so registrars in other files can run in any order.
  static std::vector<Section> sections;
  return sections;
}

}  // namespace

SectionRegistrar::SectionRegistrar(int order, const char *title, const char *key, CollectFn collect,
                                   RenderFn render) {
  Registry().push_back(Section{order, title, key, collect, render});
}

std::vector<Section> Sections() {
  std::vector<Section> sorted = Registry();
  // Sections with an equal order stay as they were registered.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Section &a, const Section &b) { return a.order < b.order; });
  return sorted;
}

std::vector<CollectedSection> CollectSections(Session &session, const std::vector<Section> &sections) {
  std::vector<CollectedSection> collected;
  // Each result points into the caller's vector, which must outlive it and not be resized.
  for (const Section &section : sections) collected.push_back(CollectedSection{&section, section.collect(session)});
  return collected;
}

void RenderSection(std::ostream &out, const CollectedSection &collected, const Style &style) {
  Heading(out, style, collected.section->title);
  collected.section->render(out, collected.facts, style);
}

void Heading(std::ostream &out, const Style &style, const std::string &title) {
  out << "\n" << style(Style::kHeading, title + ":") << "\n";
}

}  // namespace tool
