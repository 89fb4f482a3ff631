#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace kestrova {

// Where code that must not fill the disk learns the free space of a volume: the system's answer
// (VolumeSpace) in the agent, a FakeVolumeSpace in tests that need a nearly full disk.
class VolumeSpaceSource {
 public:
  virtual ~VolumeSpaceSource() = default;

  // As VolumeSpace::availableBytes: nothing when the volume cannot be measured. Never throws; safe
  // from any thread.
  virtual std::optional<std::int64_t> availableBytes(const std::filesystem::path& path) const = 0;

  // The system's answer; one shared object that lives for the process.
  static std::shared_ptr<const VolumeSpaceSource> system();
};

}  // namespace kestrova
