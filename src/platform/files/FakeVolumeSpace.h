#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/files/VolumeSpaceSource.h"

namespace kestrova {

// A volume whose free space the test sets: every path answers the same figure, or nothing after
// setUnmeasurable(). Free space does not shrink as files are written; the test moves it.
class FakeVolumeSpace final : public VolumeSpaceSource {
 public:
  explicit FakeVolumeSpace(std::int64_t availableBytes) : available_(availableBytes) {}

  void setAvailableBytes(std::int64_t bytes) {
    available_ = bytes;
    measurable_ = true;
  }
  void setUnmeasurable() { measurable_ = false; }

  std::optional<std::int64_t> availableBytes(const std::filesystem::path&) const override {
    if (!measurable_) return std::nullopt;
    return available_.load();
  }

 private:
  std::atomic<std::int64_t> available_;
  std::atomic<bool> measurable_{true};
};

}  // namespace kestrova
