// Fixtures: a world with the built-in board, or an empty one for small fixtures. Both fail the
// test when the world recorded a guest error (a fault of the driver).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "sim/boards/default_board.h"
#include "sim/world.h"

namespace test {

class WorldTest : public ::testing::Test {
 protected:
  WorldTest() : world_(std::make_unique<sim::World>()) {}
  void TearDown() override {
    EXPECT_TRUE(world_->guest_errors().empty()) << "guest errors:\n" << world_->GuestErrorText();
  }

  sim::World &world() { return *world_; }
  sim::Firmware &firmware() { return world_->firmware(); }
  sim::LoadedImage &Load(sim::LoadOptions options = {}) { return world_->loader().Load(std::move(options)); }
  sim::LoadedImage &Boot(sim::LoadOptions options = {}) {
    sim::LoadedImage &image = Load(std::move(options));
    EXPECT_EQ(image.Start(), EFI_SUCCESS);
    return image;
  }
  // N bytes of firmware pool holding `bytes`, then zeros: memory of the platform, which a request
  // to a firmware handler may name.
  template <size_t N>
  uint8_t (&PoolBytes(std::initializer_list<uint8_t> bytes))[N] {
    void *block = nullptr;
    EXPECT_EQ(world_->firmware().memory().AllocatePool(EfiBootServicesData, N, &block, "test"), EFI_SUCCESS);
    auto &array = *static_cast<uint8_t(*)[N]>(block);
    std::fill(array, array + N, 0);
    std::copy(bytes.begin(), bytes.end(), array);
    return array;
  }
  CHIPSET_SERVICES_PROTOCOL *Services() {
    return static_cast<CHIPSET_SERVICES_PROTOCOL *>(world_->firmware().LocateProtocol(gChipsetServicesProtocolGuid));
  }

  std::unique_ptr<sim::World> world_;
};

class BoardTest : public WorldTest {
 protected:
  explicit BoardTest(const sim::BoardOptions &options = {}) { sim::BuildDefaultBoard(world(), options); }
};

}  // namespace test
