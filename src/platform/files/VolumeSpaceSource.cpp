/*
 * Gives callers a replaceable object in front of the static free-space query, with one stateless
 * implementation that forwards to it.
 */
#include "platform/files/VolumeSpaceSource.h"

#include "platform/files/VolumeSpace.h"

namespace kestrova {

namespace {

class SystemVolumeSpace final : public VolumeSpaceSource {
 public:
  std::optional<std::int64_t> availableBytes(const std::filesystem::path& path) const override {
    return VolumeSpace::availableBytes(path);
  }
};

}  // namespace

std::shared_ptr<const VolumeSpaceSource> VolumeSpaceSource::system() {
  // Built on the first call; initialisation of a function-local static is thread-safe.
  static const auto shared = std::make_shared<const SystemVolumeSpace>();
  return shared;
}

}  // namespace kestrova
