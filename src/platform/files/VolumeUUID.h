#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The UUID text of the file system on a device, which, unlike the device number, survives a reboot
// or a re-plug. Linux keeps it in the names of /dev/disk/by-uuid, whose links point at block
// devices. A device number that is no block device (btrfs and others give each mount an anonymous
// one) is traced through the mount table to the block device the mount came from.
class VolumeUUID {
 public:
  static constexpr std::string_view byUUIDFolder = "/dev/disk/by-uuid";
  static constexpr std::string_view mountTableFile = "/proc/self/mountinfo";

  // The UUID text, or nothing when the device has none (tmpfs, overlay) or the lookup fails.
  static std::optional<std::string> forDevice(std::uint64_t device);

  // The same against the given folder of UUID links and mount table text.
  static std::optional<std::string> forDevice(std::uint64_t device, const std::filesystem::path& uuidFolder,
                                              std::string_view mountTable);

  // The name of the entry of `uuidFolder` that resolves to the block device `blockDevice`; nothing
  // when none does. Character and block devices are numbered apart, so only a block device matches.
  static std::optional<std::string> linkNaming(std::uint64_t blockDevice, const std::filesystem::path& uuidFolder);

  // The source column of the mount-table line whose "major:minor" column names `device`, octal
  // escapes decoded; nothing when no line does.
  static std::optional<std::string> mountSource(std::uint64_t device, std::string_view mountTable);
};

}  // namespace kestrova
