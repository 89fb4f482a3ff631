#include "platform/files/ServedDiskStep.h"

#include "platform/files/RootDirectories.h"

namespace kestrova {

ServedDiskStep::ServedDiskStep(const std::filesystem::path& path) {
  if (const auto located = RootDirectories::shared().locate(path)) {
    mark_.emplace(ServedDiskCalls::shared(), located->root->path().string());
  }
}

}  // namespace kestrova
