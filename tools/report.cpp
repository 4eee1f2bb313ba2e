#include "tools/report.h"

#include <algorithm>

namespace tool {

namespace {
std::vector<Section> &Registry() {
  static std::vector<Section> sections;
  return sections;
}
}  // namespace

SectionRegistrar::SectionRegistrar(int order, const char *title, SectionFn print) {
  Registry().push_back(Section{order, title, print});
}

std::vector<Section> Sections() {
  std::vector<Section> sorted = Registry();
  std::stable_sort(sorted.begin(), sorted.end(), [](const Section &a, const Section &b) { return a.order < b.order; });
  return sorted;
}

}  // namespace tool
