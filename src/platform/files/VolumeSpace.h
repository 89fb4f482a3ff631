#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrova {

// Free space of the volume that holds a folder.
class VolumeSpace {
 public:
  // Bytes an unprivileged user may still write on the volume holding `path` (available blocks
  // times the fragment size, capped at INT64_MAX). The path is made absolute and normalised first;
  // when it cannot be measured (for example it does not exist yet) its nearest measurable ancestor
  // is. Nothing when even the root cannot be measured. Never throws.
  static std::optional<std::int64_t> availableBytes(const std::filesystem::path& path);
};

}  // namespace kestrova
