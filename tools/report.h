// Sections of the boot report. Each area of the driver adds its own section from its own file:
//   static const tool::SectionRegistrar kFlash(50, "Flash part", &ReportFlash);
// Sections print in order after the boot and before the unload.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sim/loader/loader.h"
#include "sim/world.h"

namespace tool {

struct Session {
  sim::World &world;
  sim::LoadedImage &image;
};

using SectionFn = void (*)(std::ostream &out, Session &session);

struct Section {
  int order;
  std::string title;
  SectionFn print;
};

struct SectionRegistrar {
  SectionRegistrar(int order, const char *title, SectionFn print);
};

// In order.
std::vector<Section> Sections();

}  // namespace tool
