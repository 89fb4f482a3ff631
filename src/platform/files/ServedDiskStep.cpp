#include "platform/files/ServedDiskStep.h"

#include "platform/files/RootDirectories.h"

namespace kestrova {

ServedDiskStep::ServedDiskStep(const std::filesystem::path& path) {
  if (auto root = rootServing(path)) mark_.emplace(ServedDiskCalls::shared(), std::move(*root));
}

std::optional<std::string> ServedDiskStep::rootServing(const std::filesystem::path& path) {
  const auto located = RootDirectories::shared().locate(path);
  if (!located) return std::nullopt;
  return located->root->path().string();
}

}  // namespace kestrova
