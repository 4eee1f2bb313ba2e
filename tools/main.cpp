// tolvane-sim: boots the driver on a simulated board and shows what it did.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/driver_supported_efi_version.h"
#include "sim/boards/default_board.h"
#include "sim/world.h"
#include "tools/report.h"

namespace {

std::string Hex(uint64_t value, int digits = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string Status(EFI_STATUS status) {
  static const char *kNames[] = {"EFI_SUCCESS", "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
                                 "EFI_BAD_BUFFER_SIZE", "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR",
                                 "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",
                                 "EFI_VOLUME_FULL", "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
                                 "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT",
                                 "EFI_NOT_STARTED", "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR",
                                 "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR", "EFI_INCOMPATIBLE_VERSION"};
  uint64_t code = status & ~EFI_ERROR_BIT;
  if (status == 0) return kNames[0];
  if (EFI_ERROR(status) && code < sizeof kNames / sizeof kNames[0]) return kNames[code];
  return Hex(status);
}

std::string Us(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu us", static_cast<unsigned long long>(ns / 1000),
                static_cast<unsigned long long>(ns % 1000));
  return text;
}

void PrintProtocols(sim::World &world, sim::LoadedImage &image) {
  for (const sim::ProtocolEntry &entry : world.firmware().ProtocolsOn(image.handle())) {
    std::cout << "  " << sim::GuidName(entry.guid);
    if (entry.guid == gChipsetServicesProtocolGuid) {
      auto *table = static_cast<CHIPSET_SERVICES_PROTOCOL *>(entry.interface);
      auto *slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(table) + 8);
      std::cout << ": Size " << table->Size << ", slots";
      for (int i = 0; i < 13; ++i) std::cout << ' ' << (slots[i] != nullptr ? std::to_string(i + 1) : "-");
    } else if (entry.guid == gEfiDriverSupportedEfiVersionProtocolGuid) {
      auto *version = static_cast<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL *>(entry.interface);
      std::cout << ": FirmwareVersion " << Hex(version->FirmwareVersion, 8);
    } else if (entry.guid == gEfiComponentNameProtocolGuid || entry.guid == gEfiComponentName2ProtocolGuid) {
      auto *name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(entry.interface);
      std::cout << ": languages \"" << name->SupportedLanguages << "\"";
      CHAR16 *driver_name = nullptr;
      CHAR8 language[8];
      std::strncpy(language, name->SupportedLanguages, sizeof language - 1);
      language[std::strcspn(language, ";")] = '\0';
      if (name->GetDriverName(name, language, &driver_name) == EFI_SUCCESS) {
        std::cout << ", name \"";
        for (CHAR16 *c = driver_name; *c != 0; ++c) std::cout << static_cast<char>(*c);
        std::cout << "\"";
      }
    }
    std::cout << "\n";
  }
}

int Boot() {
  sim::World world;
  sim::BuildDefaultBoard(world);
  sim::LoadedImage &image = world.loader().Load();
  EFI_STATUS status = image.Start();

  std::cout << "Entry: ImageEntryPoint returned " << Status(status) << " after " << Us(world.clock().NowNs())
            << " of virtual time\n\nInitialisers, in the order they ran:\n";
  for (const sim::ImageStep &step : world.steps()) {
    std::printf("  %-26s %-22s %14s\n", step.name.c_str(), Status(step.status).c_str(),
                Us(step.end_ns - step.start_ns).c_str());
  }
  std::cout << std::flush << "\nProtocols on the image handle:\n";
  PrintProtocols(world, image);

  tool::Session session{world, image};
  for (const tool::Section &section : tool::Sections()) {
    std::cout << "\n" << section.title << ":\n";
    section.print(std::cout, session);
  }

  EFI_STATUS unload = image.Unload();
  std::cout << "\nUnload: " << Status(unload) << "; left on the image handle:";
  auto left = world.firmware().ProtocolsOn(image.handle());
  if (left.empty()) std::cout << " nothing";
  std::cout << "\n";
  for (const sim::ProtocolEntry &entry : left) std::cout << "  " << sim::GuidName(entry.guid) << "\n";

  if (!world.guest_errors().empty()) {
    std::cout << "\nFaults of the driver:\n" << world.GuestErrorText();
    return 1;
  }
  return EFI_ERROR(status) ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "boot") return Boot();
  std::cerr << "usage: tolvane-sim boot\n";
  return 2;
}
