// What a board may name as the image to load, checked from the file's bytes alone: loading a
// shared object runs its code (relocations, constructors, the libraries it pulls in), so a file
// that is not a host image of this driver is refused before anything loads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

// The largest image file read; the driver's images are tens of KiB.
inline constexpr uint64_t kMaxImageFileSize = 64ull << 20;

// Why the file at `path` is not an image the loader can take, or none when it is one: an
// ELF64 x86-64 shared object that needs no other library, runs no constructor, leaves no symbol
// undefined, and defines the entry point and the hardware facade's pointer; or a PE32+ image the
// PE loader accepts, with its map file beside it.
std::optional<std::string> ImageProblem(const std::string &path);

}  // namespace sim
