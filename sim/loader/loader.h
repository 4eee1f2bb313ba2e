// Loads an image the way a firmware core does: every load is a fresh, private copy with its module
// variables zero; it gets an image handle carrying EFI_LOADED_IMAGE_PROTOCOL; Start calls the
// entry point with the system table; Unload goes through the loaded image's Unload field. Several
// images live side by side, each with its own variables. The image is either the shipping PE32+
// image (tolvane.efi, mapped below 4 GiB, its hardware accesses translated or trapped) or the host
// image (the same sources as a shared object, its hardware accesses handed to the simulator by a
// table).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/protocols/loaded_image.h"
#include "sim/loader/hardware_trap.h"
#include "sim/loader/pe_image.h"

namespace sim {

class World;

enum class ImageKind { kHost, kEfi };

// The image a load takes when it names none: the one SelectImage chose, else TOLVANE_IMAGE from
// the environment ("efi" or "host"), else the host image.
ImageKind SelectedImage();
void SelectImage(ImageKind kind);
const char *ImageKindName(ImageKind kind);  // "efi", "host"
bool ParseImageKind(const std::string &text, ImageKind *kind);
bool ShippingImageBuilt();
// Built, and able to run in this build: not under AddressSanitizer, whose shadow memory covers the
// low 4 GiB where the chipset windows must stay unmapped.
bool ShippingImageRunsHere();

// Path of the product image of the selected kind, or of a variant built for tests ("" is the
// product image). Tests load variants through this, so they run on both images.
std::string ImagePath(const std::string &variant = "");
std::string HostImagePath(const std::string &variant = "");  // always the shared object
std::string EfiImagePath(const std::string &variant = "");   // always the PE image

// A path names a shipping image when it ends in ".efi"; any other is a host image.
bool IsEfiImagePath(const std::string &path);

// What a shipping image is checked for before anything of it is mapped or run, and what its load
// needs: the PE layout, the symbols of the map file beside it (NAME.map for NAME.efi) and the
// breakpoints of the facade. Returns the first problem ("is refused as a PE image: ...", "comes
// with no usable map file: ...", "cannot have its hardware accesses trapped: ..."), or nothing.
struct ShippingImage {
  PeLayout layout;
  std::vector<ImageSymbol> symbols;
  std::vector<PeMapping::Patch> breakpoints;
};
std::optional<std::string> ReadShippingImage(const std::vector<uint8_t> &file, const std::string &path,
                                             ShippingImage *image);

namespace detail {
// White-box calls of the image's own (non-EFIAPI) functions: the host image uses the host's
// calling convention for them, the PE image the Microsoft x64 one. A PE image's function is
// reached through a bridge of the caller's type; firmware-convention types are called directly.
template <class F>
struct CallBridge {
  static F Make(void *target, bool) { return reinterpret_cast<F>(target); }
};
template <class R, class... A>
struct CallBridge<R(__attribute__((ms_abi)) *)(A...)> {
  using Fn = R(__attribute__((ms_abi)) *)(A...);
  static Fn Make(void *target, bool) { return reinterpret_cast<Fn>(target); }
};
// The bridges of one signature share N slots, one per function of the image: a function keeps
// the slot it has, a new one takes the next (the oldest load's function gives way first).
template <size_t N>
struct BridgeSlots {
  void *targets[N] = {};
  size_t next = 0;
  size_t SlotOf(void *target) {
    for (size_t i = 0; i < N; ++i)
      if (targets[i] == target) return i;
    size_t i = next++ % N;
    targets[i] = target;
    return i;
  }
};
template <class R, class... A>
struct CallBridge<R (*)(A...)> {
  using Native = R (*)(A...);
  using Firmware = R(__attribute__((ms_abi)) *)(A...);
  static constexpr size_t kSlots = 32;
  static inline BridgeSlots<kSlots> slots;
  template <size_t I>
  static R Call(A... args) {
    return reinterpret_cast<Firmware>(slots.targets[I])(args...);
  }
  template <size_t... I>
  static Native At(size_t i, std::index_sequence<I...>) {
    static constexpr Native kTable[] = {&Call<I>...};
    return kTable[i];
  }
  static Native Make(void *target, bool firmware_convention) {
    if (!firmware_convention) return reinterpret_cast<Native>(target);
    return At(slots.SlotOf(target), std::make_index_sequence<kSlots>());
  }
};
// A variadic function of the image takes integers and pointers after its named arguments: the
// bridge passes on eight such slots, of which the callee reads those it was given.
template <class R, class... A>
struct CallBridge<R (*)(A..., ...)> {
  using Native = R (*)(A..., ...);
  using Firmware = R(__attribute__((ms_abi)) *)(A..., ...);
  static constexpr size_t kSlots = 8;
  static inline BridgeSlots<kSlots> slots;
  template <size_t I>
  static R Call(A... args, uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t v4, uint64_t v5, uint64_t v6,
                uint64_t v7) {
    return reinterpret_cast<Firmware>(slots.targets[I])(args..., v0, v1, v2, v3, v4, v5, v6, v7);
  }
  template <size_t... I>
  static Native At(size_t i, std::index_sequence<I...>) {
    static const Native kTable[] = {reinterpret_cast<Native>(&Call<I>)...};
    return kTable[i];
  }
  static Native Make(void *target, bool firmware_convention) {
    if (!firmware_convention) return reinterpret_cast<Native>(target);
    return At(slots.SlotOf(target), std::make_index_sequence<kSlots>());
  }
};
}  // namespace detail

struct LoadOptions {
  std::string name = "tolvane";  // owner name in accounting and reports
  std::string path;              // empty: the product image of the selected kind
  // Loaded by the SMM core: mapped into SMRAM (its range counts as SMRAM) and its entry dispatched in SMM.
  bool in_smm = false;
  // A PE image's facade routines are translated at load (see hardware_trap.h); false leaves every
  // hardware access to the trap, so that path can be run on its own.
  bool translate_facade = true;
};

class LoadedImage {
 public:
  LoadedImage(World &world, LoadOptions options);
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  EFI_STATUS Start();   // ImageEntryPoint(ImageHandle, SystemTable)
  EFI_STATUS Unload();  // through EFI_LOADED_IMAGE_PROTOCOL.Unload; EFI_UNSUPPORTED when it is null
  bool started() const { return started_; }
  bool in_entry() const { return in_entry_; }  // the entry point runs and has not returned
  bool unloaded() const { return unloaded_; }
  EFI_STATUS entry_status() const { return entry_status_; }

  EFI_HANDLE handle() const { return handle_; }
  EFI_LOADED_IMAGE_PROTOCOL &loaded_image() { return loaded_image_; }
  const std::string &name() const { return options_.name; }
  ImageKind kind() const { return kind_; }
  const std::string &path() const { return options_.path; }
  bool in_smm() const { return options_.in_smm; }

  // White-box access to the image's functions and variables by symbol; aborts on a missing name.
  void *Symbol(const char *name) const;
  template <class T>
  T *Variable(const char *name) const {
    return static_cast<T *>(Symbol(name));
  }
  template <class F>
  F Function(const char *name) const {
    return detail::CallBridge<F>::Make(Symbol(name), kind_ == ImageKind::kEfi);
  }
  bool HasSymbol(const char *name) const;
  // The symbol an address of the image lies in, and where that symbol starts; false when none.
  bool SymbolAt(const void *address, std::string *name, uintptr_t *start) const;
  // Overwrites the bytes of a data symbol, read-only ones included, as a firmware engineer patches
  // a built image's constant for a board; done before Start, the entry sees the new value.
  void Patch(const char *name, const void *bytes, size_t size);
  template <class T>
  void Patch(const char *name, const T &value) {
    Patch(name, &value, sizeof value);
  }

  // Whether a code or data address lies inside this image.
  bool Contains(const void *address) const;

 private:
  void LoadHost();
  void LoadPe();

  World &world_;
  LoadOptions options_;
  ImageKind kind_ = ImageKind::kHost;
  std::unique_ptr<PeMapping> pe_;
  std::unique_ptr<std::vector<ImageSymbol>> symbols_;  // the PE image's, from its map file
  uintptr_t entry_ = 0;
  void *dl_ = nullptr;
  int image_fd_ = -1;
  uintptr_t base_ = 0;
  uintptr_t end_ = 0;
  EFI_HANDLE handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  void CheckNothingPointsInside(const std::string &when);

  bool started_ = false;
  bool in_entry_ = false;
  bool unloaded_ = false;
  EFI_STATUS entry_status_ = 0;
};

class Loader {
 public:
  explicit Loader(World &world) : world_(world) {}
  LoadedImage &Load(LoadOptions options = {});
  const std::vector<std::unique_ptr<LoadedImage>> &images() const { return images_; }
  // The image whose code contains `address`, or null.
  const LoadedImage *ImageContaining(const void *address) const;

 private:
  World &world_;
  std::vector<std::unique_ptr<LoadedImage>> images_;
};

}  // namespace sim
