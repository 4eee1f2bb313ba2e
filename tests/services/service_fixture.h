// A small world for the chipset services: the image is loaded but its entry does not run. The
// fixture records the firmware tables as the entry does and runs the driver entry alone, so the
// services table is installed and each service meets only the devices and firmware pieces that a
// test adds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "sim/chipset/trace.h"
#include "sim/firmware/pcd_database.h"
#include "tests/support/fixture.h"

namespace services_test {

class ServiceTest : public test::WorldTest {
 protected:
  void SetUp() override {
    image_ = &Load(Options());
    *image_->Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = firmware().system_table();
    *image_->Variable<EFI_BOOT_SERVICES *>("mBootServices") = firmware().boot_services();
    auto entry = image_->Function<EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE *)>("ChipsetServicesEntry");
    ASSERT_EQ(entry(image_->handle(), firmware().system_table()), EFI_SUCCESS);
    services_ = Services();
    ASSERT_NE(services_, nullptr);
    // The services table itself stays the driver's until the unload.
    baseline_pool_ = DriverPool();
  }

  virtual sim::LoadOptions Options() { return {}; }

  sim::LoadedImage &image() { return *image_; }
  CHIPSET_SERVICES_PROTOCOL &services() { return *services_; }

  sim::PcdDatabase &AddPcd(bool install = true) {
    auto &pcd = world().AddComponent<sim::PcdDatabase>();
    if (install) pcd.Install();
    return pcd;
  }

  // Pool blocks of the driver beyond the services table.
  size_t DriverPool() { return firmware().memory().LivePool(image_->name()).size() - baseline_pool_; }
  const sim::PoolBlock *Block(const void *address) { return firmware().memory().FindPool(address); }
  void Free(void *block) { EXPECT_EQ(firmware().boot_services()->FreePool(block), EFI_SUCCESS); }

  std::vector<sim::Access> AccessesSince(size_t mark) { return world().trace().Since(mark); }
  std::vector<sim::TimeSpan> StallsSince(size_t mark) {
    std::vector<sim::TimeSpan> stalls;
    for (const sim::TimeSpan &span : world().trace().SpansSince(mark))
      if (span.category == "stall") stalls.push_back(span);
    return stalls;
  }

 private:
  sim::LoadedImage *image_ = nullptr;
  CHIPSET_SERVICES_PROTOCOL *services_ = nullptr;
  size_t baseline_pool_ = 0;
};

}  // namespace services_test
