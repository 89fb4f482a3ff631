#pragma once

#include <filesystem>
#include <utility>

#include "phone/store/V3ProviderStatusSink.h"

namespace kestrova {

// Publishes the engine's status as the status file of one shared container.
class ProviderStatusFileSink final : public V3ProviderStatusSink {
 public:
  explicit ProviderStatusFileSink(std::filesystem::path container) : container_(std::move(container)) {}
  // ProviderStatusFile::write; throws its errors.
  void write(const ProviderStatus& status) override;
  const std::filesystem::path& container() const { return container_; }

 private:
  const std::filesystem::path container_;
};

}  // namespace kestrova
