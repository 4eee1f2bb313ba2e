// The whole world of one boot: the chipset (bus, devices, clock, trace), the firmware, the loaded
// images and whatever further firmware components a board adds (configuration database, HII,
// SMM, ...). One world exists at a time; the firmware entry points and the hardware facade reach
// it through World::Current().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chipset/bus.h"
#include "sim/chipset/clock.h"
#include "sim/chipset/device.h"
#include "sim/chipset/pcie_config_space.h"
#include "sim/chipset/trace.h"
#include "sim/firmware/firmware.h"
#include "sim/loader/loader.h"

namespace sim {

// A firmware component or chipset part that the world owns and that takes part in S3.
class Component {
 public:
  virtual ~Component() = default;
  virtual void OnSuspend() {}
  virtual void OnResume() {}
};

// One step of an image that the image marked for the timeline (a load-time initialiser).
struct ImageStep {
  std::string image;
  std::string name;
  EFI_STATUS status = 0;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

struct GuestErrorRecord {
  uint64_t time_ns;
  std::string source;  // device or firmware service
  std::string message;
};

class World final : public DeviceHost {
 public:
  World();
  ~World() override;
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // Inline: the host image's every hardware access goes through it.
  static World &Current() {
    if (current_ == nullptr) NoWorld();
    return *current_;
  }
  static bool Exists() { return current_ != nullptr; }

  Clock &clock() { return clock_; }
  Trace &trace() { return trace_; }
  Bus &bus() { return bus_; }
  PcieConfigSpace &pcie() { return *pcie_; }
  Firmware &firmware() { return *firmware_; }
  Loader &loader() { return *loader_; }

  // Devices mapped on the bus; the world owns them.
  template <class D, class... Args>
  D &AddDevice(Args &&...args) {
    auto device = std::make_unique<D>(std::forward<Args>(args)...);
    D &ref = *device;
    ref.Attach(this);
    devices_.push_back(std::move(device));
    return ref;
  }
  template <class F, class... Args>
  F &AddPciFunction(PciAddress address, Args &&...args) {
    return pcie_->Add(address, std::make_unique<F>(std::forward<Args>(args)...));
  }

  // Components: one of each kind, found by type.
  template <class C, class... Args>
  C &AddComponent(Args &&...args) {
    auto component = std::make_unique<C>(std::forward<Args>(args)...);
    C &ref = *component;
    components_.push_back(std::move(component));
    return ref;
  }
  template <class C>
  C *Find() const {
    for (const auto &component : components_)
      if (auto *c = dynamic_cast<C *>(component.get())) return c;
    return nullptr;
  }
  const std::vector<std::unique_ptr<Component>> &components() const { return components_; }

  // The time-stamp counter runs at `tsc_hz` from power-on.
  uint64_t tsc_hz() const { return tsc_hz_; }
  void set_tsc_hz(uint64_t hz) { tsc_hz_ = hz; }
  uint64_t ReadTsc() const;

  // The driver's counter reads and spin-loop hints, from either image's facade. A test may watch
  // them; a hint costs the board's spin time.
  uint64_t DriverReadTsc();
  void DriverSpinHint();
  std::function<void()> on_driver_tsc_read;
  std::function<void()> on_driver_spin_hint;

  // Faults of the driver, recorded by models and firmware services. Past kMaxGuestErrors the
  // driver is taken to be stuck and the simulation aborts.
  static constexpr size_t kMaxGuestErrors = 100000;
  const std::vector<GuestErrorRecord> &guest_errors() const { return guest_errors_; }
  void ClearGuestErrors() { guest_errors_.clear(); }
  std::string GuestErrorText() const;

  // DeviceHost
  void GuestError(std::string_view source, std::string message) override;
  uint64_t NowNs() const override { return clock_.NowNs(); }
  void Span(std::string_view name, uint64_t start_ns, uint64_t end_ns) override;
  void Span(std::string_view name, std::string_view category, uint64_t start_ns, uint64_t end_ns);

  // Steps the images marked, in the order they ended.
  const std::vector<ImageStep> &steps() const { return steps_; }
  void BeginStep(std::string image, std::string name);
  void EndStep(const std::string &name, EFI_STATUS status);
  // Runs once each step has ended, before the image goes on: a board that installs a protocol
  // between two initialisers of the driver hooks in here.
  void AfterStep(std::function<void(const ImageStep &)> hook) { after_step_ = std::move(hook); }

  // Suspend returns every register to its power-on value; resume is completed by the S3 path.
  void ResetChipset();

 private:
  [[noreturn]] static void NoWorld();
  static inline World *current_ = nullptr;  // the one world that exists, if any

  Clock clock_;
  Trace trace_;
  Bus bus_;
  PcieConfigSpace *pcie_ = nullptr;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<Component>> components_;
  std::unique_ptr<Firmware> firmware_;
  std::unique_ptr<Loader> loader_;
  std::vector<GuestErrorRecord> guest_errors_;
  std::vector<ImageStep> open_steps_;
  std::vector<ImageStep> steps_;
  std::function<void(const ImageStep &)> after_step_;
  uint64_t tsc_hz_ = 1'600'000'000;
};

}  // namespace sim
