// Sections of the boot report. Each area of the driver adds its own section from its own file,
// collected once after the boot and before the unload, in order:
//
//   static const tool::SectionRegistrar kFlash(14, "Flash part", "flash", &CollectFlash, &RenderFlash);
//
// `collect` gathers the section's facts as JSON (what `--json` prints under "sections"); `render`
// writes them for people.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "sim/loader/loader.h"
#include "sim/world.h"
#include "tools/format.h"

namespace tool {

class BootRun;

struct Session {
  sim::World &world;
  sim::LoadedImage &image;
  BootRun *run = nullptr;
};

using CollectFn = nlohmann::json (*)(Session &session);
using RenderFn = void (*)(std::ostream &out, const nlohmann::json &facts, const Style &style);

struct Section {
  int order;
  std::string title;
  std::string key;  // under "sections" in the JSON report
  CollectFn collect = nullptr;
  RenderFn render = nullptr;
};

struct SectionRegistrar {
  SectionRegistrar(int order, const char *title, const char *key, CollectFn collect, RenderFn render);
};

// In order.
std::vector<Section> Sections();

// The facts of every section, keyed as Section::key.
struct CollectedSection {
  const Section *section;
  nlohmann::json facts;
};
std::vector<CollectedSection> CollectSections(Session &session, const std::vector<Section> &sections);
void RenderSection(std::ostream &out, const CollectedSection &collected, const Style &style);

// "  " and a section title as the report heads it.
void Heading(std::ostream &out, const Style &style, const std::string &title);

}  // namespace tool
