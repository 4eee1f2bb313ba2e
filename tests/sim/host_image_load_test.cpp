// A host image the dynamic loader refuses is reported under the name it was given, not under the
// private copy the loader maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/loader/loader.h"
#include "sim/world.h"

namespace {

TEST(HostImageLoad, ARefusedImageIsNamedByItsOwnPath) {
  std::string path = testing::TempDir() + "tolvane-not-an-image.so";
  std::ofstream(path) << "this is text, not a shared object\n";
  EXPECT_DEATH(
      {
        sim::World world;
        world.loader().Load({.path = path});
      },
      "cannot load the host image: " + path + ": ");
  std::remove(path.c_str());
}

}  // namespace
