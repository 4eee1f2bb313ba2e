#include "sim/loader/loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/guids.h"
#include "platform/hardware_host.h"
#include "sim/firmware/image_references.h"
#include "sim/firmware/smm.h"
#include "sim/loader/hardware_trap.h"
#include "sim/loader/map_file.h"
#include "sim/loader/pe_image.h"
#include "sim/world.h"

#ifndef TOLVANE_IMAGE_DIR
#error "TOLVANE_IMAGE_DIR names the directory of the built images"
#endif

namespace sim {

namespace {

UINT64 HostMmioRead(UINT64 address, UINT8 width) { return World::Current().bus().Read(address, width); }
VOID HostMmioWrite(UINT64 address, UINT8 width, UINT64 value) { World::Current().bus().Write(address, width, value); }
UINT32 HostIoRead32(UINT16 port) { return static_cast<UINT32>(World::Current().bus().IoRead(port, 4)); }
UINT64 HostReadTsc(VOID) { return World::Current().DriverReadTsc(); }
VOID HostSpinHint(VOID) { World::Current().DriverSpinHint(); }
VOID HostTraceStep(CONST CHAR8 *name, UINT8 phase, UINT64 status) {
  World &world = World::Current();
  const LoadedImage *image = world.loader().ImageContaining(__builtin_return_address(0));
  if (phase == 0)
    world.BeginStep(image != nullptr ? image->name() : "?", name);
  else
    world.EndStep(name, status);
}

const HOST_HARDWARE kHostHardware = {HostMmioRead, HostMmioWrite, HostIoRead32, HostReadTsc, HostSpinHint,
                                     HostTraceStep};

[[noreturn]] void Fail(const std::string &what) {
  std::fprintf(stderr, "sim: %s\n", what.c_str());
  std::abort();
}

struct RangeQuery {
  uintptr_t base;
  uintptr_t end;
};

}  // namespace

namespace {
bool g_selected = false;
ImageKind g_kind = ImageKind::kHost;
}  // namespace

bool ParseImageKind(const std::string &text, ImageKind *kind) {
  if (text == "efi") *kind = ImageKind::kEfi;
  else if (text == "host") *kind = ImageKind::kHost;
  else return false;
  return true;
}

ImageKind SelectedImage() {
  if (!g_selected) {
    const char *env = std::getenv("TOLVANE_IMAGE");
    if (env != nullptr && *env != '\0' && !ParseImageKind(env, &g_kind))
      Fail(std::string("TOLVANE_IMAGE is \"") + env + "\": it names the image to load, efi or host");
    g_selected = true;
  }
  return g_kind;
}

void SelectImage(ImageKind kind) {
  g_kind = kind;
  g_selected = true;
}

const char *ImageKindName(ImageKind kind) { return kind == ImageKind::kEfi ? "efi" : "host"; }

bool ShippingImageBuilt() { return access(EfiImagePath().c_str(), R_OK) == 0; }

bool ShippingImageRunsHere() {
  std::string why_not;
  return ShippingImageBuilt() && HardwareTrap::Available(&why_not);
}

std::string HostImagePath(const std::string &variant) {
  return std::string(TOLVANE_IMAGE_DIR) + "/tolvane-host" + (variant.empty() ? "" : "-" + variant) + ".so";
}

std::string EfiImagePath(const std::string &variant) {
  return std::string(TOLVANE_IMAGE_DIR) + "/tolvane" + (variant.empty() ? "" : "-" + variant) + ".efi";
}

bool IsEfiImagePath(const std::string &path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".efi") == 0;
}

std::optional<std::string> ReadShippingImage(const std::vector<uint8_t> &file, const std::string &path,
                                             ShippingImage *image) {
  std::string error;
  if (!ParsePeImage(file, &image->layout, &error)) return "is refused as a PE image: " + error;
  if (!ReadMapFile(path.substr(0, path.size() - 4) + ".map", &image->symbols, &error))
    return "comes with no usable map file: " + error;
  // The loader writes its breakpoints into the facade's routines: an image whose routines are not
  // in their known form would stop the boot.
  if (!HardwareTrap::Breakpoints(file, image->layout, image->symbols, &image->breakpoints, &error))
    return "cannot have its hardware accesses trapped: " + error;
  return std::nullopt;
}

std::string ImagePath(const std::string &variant) {
  return SelectedImage() == ImageKind::kEfi ? EfiImagePath(variant) : HostImagePath(variant);
}

LoadedImage::LoadedImage(World &world, LoadOptions options) : world_(world), options_(std::move(options)) {
  if (options_.path.empty()) options_.path = ImagePath();
  const std::string &path = options_.path;
  kind_ = IsEfiImagePath(path) ? ImageKind::kEfi : ImageKind::kHost;
  if (kind_ == ImageKind::kEfi)
    LoadPe();
  else
    LoadHost();

  Firmware &fw = world_.firmware();
  loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image_.SystemTable = fw.system_table();
  loaded_image_.ImageBase = reinterpret_cast<void *>(base_);
  loaded_image_.ImageSize = end_ - base_;
  loaded_image_.ImageCodeType = options_.in_smm ? EfiRuntimeServicesCode : EfiBootServicesCode;
  loaded_image_.ImageDataType = options_.in_smm ? EfiRuntimeServicesData : EfiBootServicesData;
  handle_ = fw.NewHandle("image " + options_.name);
  fw.InstallProtocol(&handle_, gEfiLoadedImageProtocolGuid, &loaded_image_);
  if (SmmCore *smm = options_.in_smm ? world_.Find<SmmCore>() : nullptr)
    smm->smram().AddImage(base_, end_ - base_, options_.name);
}

// A fresh copy of the PE image's sections for this load, relocated below 4 GiB; its symbols come
// from the map file the linker wrote beside it.
void LoadedImage::LoadPe() {
  const std::string &path = options_.path;
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read the image " + path + " (build it first)");
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ShippingImage image;
  if (std::optional<std::string> problem = ReadShippingImage(file, path, &image))
    Fail("the image " + path + " " + *problem);
  const PeLayout &layout = image.layout;
  symbols_ = std::make_unique<std::vector<ImageSymbol>>(std::move(image.symbols));
  pe_ = std::make_unique<PeMapping>();
  pe_->Map(file, layout, image.breakpoints);
  base_ = pe_->base();
  end_ = base_ + layout.size_of_image;
  entry_ = base_ + layout.entry_point;
  TrappedImage trapped{options_.name, path.substr(path.find_last_of('/') + 1), base_, end_, symbols_.get(), {}};
  if (options_.translate_facade) trapped.translated = HardwareTrap::Translate(file, layout, *symbols_);
  std::string error;
  if (!HardwareTrap::Add(trapped, &error)) Fail("the image " + path + " cannot run here: " + error);
}

void LoadedImage::LoadHost() {
  std::ifstream file(options_.path, std::ios::binary);
  if (!file) Fail("cannot read the host image " + options_.path + " (build it first)");
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  // A private copy for every load: the dynamic loader maps each file of a new name afresh, so the
  // image's module variables start at zero and belong to this load alone. The count keeps names
  // unique within the process (the loader matches loaded objects by name, and an unlinked name
  // could come back); the random part keeps a stale file from an earlier process out of the way.
  static uint64_t load_count = 0;
  const char *tmpdir = std::getenv("TMPDIR");
  std::string copy_path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/tolvane-image-" +
                          std::to_string(getpid()) + "-" + std::to_string(++load_count) + "-XXXXXX.so";
  image_fd_ = mkstemps(copy_path.data(), 3);
  if (image_fd_ < 0 || write(image_fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    Fail("cannot copy the host image to " + copy_path);
  dl_ = dlopen(copy_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  unlink(copy_path.c_str());
  if (dl_ == nullptr) {
    // The dynamic loader names the private copy; the user knows the image by its own name.
    std::string why = dlerror();
    for (size_t at; (at = why.find(copy_path)) != std::string::npos;) why.replace(at, copy_path.size(), options_.path);
    Fail("cannot load the host image: " + why);
  }

  link_map *map = nullptr;
  dlinfo(dl_, RTLD_DI_LINKMAP, &map);
  RangeQuery query{map->l_addr, 0};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *q = static_cast<RangeQuery *>(data);
        if (info->dlpi_addr != q->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) q->end = std::max<uintptr_t>(q->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        return 1;
      },
      &query);
  base_ = query.base;
  end_ = query.end;

  auto **hardware = static_cast<const HOST_HARDWARE **>(Symbol(HOST_HARDWARE_SYMBOL));
  *hardware = &kHostHardware;
}

LoadedImage::~LoadedImage() {
  // The image stays mapped for the life of the world: events and tables may still name it, and
  // reports read its variables after an unload.
  if (pe_ != nullptr) HardwareTrap::Remove(base_);
  if (dl_ != nullptr) dlclose(dl_);
  if (image_fd_ >= 0) close(image_fd_);
}

void *LoadedImage::Symbol(const char *name) const {
  void *address = nullptr;
  if (symbols_ != nullptr) {
    for (const ImageSymbol &s : *symbols_)
      if (s.name == name) address = reinterpret_cast<void *>(base_ + s.rva);
  } else {
    address = dlsym(dl_, name);
  }
  if (address == nullptr) Fail(std::string("the image has no symbol ") + name);
  return address;
}

bool LoadedImage::HasSymbol(const char *name) const {
  if (symbols_ != nullptr)
    return std::any_of(symbols_->begin(), symbols_->end(), [&](const ImageSymbol &s) { return s.name == name; });
  return dlsym(dl_, name) != nullptr;
}

bool LoadedImage::SymbolAt(const void *address, std::string *name, uintptr_t *start) const {
  if (!Contains(address)) return false;
  if (symbols_ == nullptr) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return false;
    *name = info.dli_sname;
    *start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return true;
  }
  auto offset = uint32_t(reinterpret_cast<uintptr_t>(address) - base_);
  auto after = std::upper_bound(symbols_->begin(), symbols_->end(), offset,
                                [](uint32_t o, const ImageSymbol &s) { return o < s.rva; });
  if (after == symbols_->begin()) return false;
  --after;
  *name = after->name;
  *start = base_ + after->rva;
  return true;
}

void LoadedImage::Patch(const char *name, const void *bytes, size_t size) {
  auto *target = static_cast<uint8_t *>(Symbol(name));
  if (size == 0 || !Contains(target) || !Contains(target + size - 1))
    Fail(std::string("the patch of ") + name + " leaves the image");
  // The protection the loader gave the symbol's pages, from the process's own map: a constant
  // lies in a read-only section, whose pages are opened for the write and closed again. Code is
  // opened without its execute right, so no page is ever writable and executable at once.
  const auto address = reinterpret_cast<uintptr_t>(target);
  int prot = -1;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; prot < 0 && std::getline(maps, line);) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    if (address < start || address >= end) continue;
    prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) | (perms[2] == 'x' ? PROT_EXEC : 0);
  }
  if (prot < 0) Fail(std::string("no mapping holds ") + name);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = address & ~(page - 1);
  uintptr_t last = (address + size + page - 1) & ~(page - 1);
  void *pages = reinterpret_cast<void *>(first);
  const int open = (prot & ~PROT_EXEC) | PROT_READ | PROT_WRITE;
  if (mprotect(pages, last - first, open) != 0)
    Fail(std::string("cannot open the pages of ") + name + " for the patch");
  std::memcpy(target, bytes, size);
  if (open != prot) mprotect(pages, last - first, prot);
}

bool LoadedImage::Contains(const void *address) const {
  auto a = reinterpret_cast<uintptr_t>(address);
  return a >= base_ && a < end_;
}

EFI_STATUS LoadedImage::Start() {
  auto entry = pe_ != nullptr ? reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry_)
                              : Function<EFI_IMAGE_ENTRY_POINT>("ImageEntryPoint");
  started_ = true;
  in_entry_ = true;
  // The SMM core dispatches an image loaded into SMM: its entry runs in SMM, on the SMM stack.
  SmmCore *smm = options_.in_smm ? world_.Find<SmmCore>() : nullptr;
  if (smm != nullptr)
    smm->RunInSmm([&] { entry_status_ = entry(handle_, world_.firmware().system_table()); }, options_.name);
  else
    entry_status_ = entry(handle_, world_.firmware().system_table());
  in_entry_ = false;
  if (EFI_ERROR(entry_status_)) CheckNothingPointsInside("after its entry failed");
  return entry_status_;
}

EFI_STATUS LoadedImage::Unload() {
  if (loaded_image_.Unload == nullptr) return EFI_UNSUPPORTED;
  // UnloadImage runs outside SMM: an unload handler in SMRAM cannot run once SMRAM is closed.
  if (SmmCore *smm = world_.Find<SmmCore>();
      smm != nullptr && !smm->MayRunOutsideSmm(reinterpret_cast<const void *>(loaded_image_.Unload),
                                               "the Unload handler of " + options_.name))
    return EFI_ACCESS_DENIED;
  EFI_STATUS status = loaded_image_.Unload(handle_);
  if (!EFI_ERROR(status)) {
    unloaded_ = true;
    world_.firmware().UninstallProtocol(handle_, gEfiLoadedImageProtocolGuid, &loaded_image_);
    CheckNothingPointsInside("after it was unloaded");
  }
  return status;
}

// Once the firmware discards an image, nothing the firmware keeps may point into it: a protocol
// interface, a table of its functions or a notification function there would be called into
// freed memory, and a registered pointer there would be written.
void LoadedImage::CheckNothingPointsInside(const std::string &when) {
  auto inside = [this](uint64_t address) { return Contains(reinterpret_cast<const void *>(address)); };
  for (const std::string &reference : ReferencesInto(world_, inside)) world_.GuestError(options_.name, reference + " " + when);
}

LoadedImage &Loader::Load(LoadOptions options) {
  images_.push_back(std::make_unique<LoadedImage>(world_, std::move(options)));
  return *images_.back();
}

const LoadedImage *Loader::ImageContaining(const void *address) const {
  for (const auto &image : images_)
    if (image->Contains(address)) return image.get();
  return nullptr;
}

}  // namespace sim
