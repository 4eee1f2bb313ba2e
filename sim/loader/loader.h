// Loads the host image the way a firmware core loads a PE image: every load is a fresh, private
// copy with its module variables zero; it gets an image handle carrying EFI_LOADED_IMAGE_PROTOCOL;
// Start calls ImageEntryPoint with the system table; Unload goes through the loaded image's Unload
// field. Several images live side by side, each with its own variables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/protocols/loaded_image.h"

namespace sim {

class World;

// Path of the product host image, or of a variant built for tests ("" is the product image).
std::string HostImagePath(const std::string &variant = "");

struct LoadOptions {
  std::string name = "tolvane";  // owner name in accounting and reports
  std::string path;              // empty: the product host image
  bool in_smm = false;           // the image answers InSmm with TRUE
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
  bool unloaded() const { return unloaded_; }
  EFI_STATUS entry_status() const { return entry_status_; }

  EFI_HANDLE handle() const { return handle_; }
  EFI_LOADED_IMAGE_PROTOCOL &loaded_image() { return loaded_image_; }
  const std::string &name() const { return options_.name; }
  bool in_smm() const { return options_.in_smm; }

  // White-box access to the image's functions and variables by symbol; aborts on a missing name.
  void *Symbol(const char *name) const;
  template <class T>
  T *Variable(const char *name) const {
    return static_cast<T *>(Symbol(name));
  }
  template <class F>
  F Function(const char *name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  bool HasSymbol(const char *name) const;

  // Whether a code or data address lies inside this image.
  bool Contains(const void *address) const;

 private:
  World &world_;
  LoadOptions options_;
  void *dl_ = nullptr;
  int image_fd_ = -1;
  uintptr_t base_ = 0;
  uintptr_t end_ = 0;
  EFI_HANDLE handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  void CheckNothingPointsInside(const std::string &when);

  bool started_ = false;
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
