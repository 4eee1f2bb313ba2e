#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A run on one image (TOLVANE_IMAGE=efi or host, as ctest sets it) leaves out the tests that
  // only the other image can serve, by name.
  if (const char *image = std::getenv("TOLVANE_IMAGE"); image != nullptr && *image != '\0') {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    filter += std::string(image) == "efi" ? "*HostOnly*" : "*EfiOnly*";
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
