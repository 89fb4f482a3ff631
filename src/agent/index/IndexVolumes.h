#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The file-system UUID of the volume a device number belongs to, so that disk identities ("file
// keys") survive a reboot that renumbers devices. Linux has no per-file volume UUID: the device
// number is matched against the block devices named in /dev/disk/by-uuid, either directly or
// through the mount source that /proc/self/mountinfo gives for it (file systems such as btrfs
// report an anonymous device number of their own).
class IndexVolumes {
 public:
  static constexpr std::string_view byUUIDFolder = "/dev/disk/by-uuid";
  static constexpr std::string_view mountInfoFile = "/proc/self/mountinfo";

  // The UUID text, or nothing for a device without one (tmpfs, overlay, a failed lookup).
  static std::optional<std::string> uuid(std::uint64_t device);

  // The same, over the given folder and mount table text (for tests).
  static std::optional<std::string> uuid(std::uint64_t device, const std::string& byUUIDFolder,
                                         std::string_view mountInfo);

  // The mount source of the mount whose "major:minor" field names `device`, with mountinfo's octal
  // escapes decoded; nothing when no line names it.
  static std::optional<std::string> mountSource(std::string_view mountInfo, std::uint64_t device);

  // The name of the entry of `folder` that resolves to the block device `device`.
  static std::optional<std::string> entryForBlockDevice(const std::string& folder, std::uint64_t device);
};

}  // namespace kestrova
