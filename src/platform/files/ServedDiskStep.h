#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

// One short step on the served disk below `path` (a stat, an open, a rename), counted as a call on
// the root that serves it for as long as the step lives (ServedDiskCalls): a disk that stops
// answering in the middle of one request then shows as not answering to every other request of that
// root, which can be told so at once instead of waiting too. A path no held root serves counts for
// nothing. Not for streaming steps (a copy, a hash of a whole file): those are slow on a healthy
// disk too, and their progress is the sign that the disk answers.
class ServedDiskStep {
 public:
  explicit ServedDiskStep(const std::filesystem::path& path);
  ServedDiskStep(const ServedDiskStep&) = delete;
  ServedDiskStep& operator=(const ServedDiskStep&) = delete;

  // The root a call on `path` counts under (its path, as ServedDiskCalls names it): the root
  // RootDirectories locates `path` in; nothing for a path below no root.
  static std::optional<std::string> rootServing(const std::filesystem::path& path);

 private:
  std::optional<ServedDiskCalls::Mark> mark_;
};

}  // namespace kestrova
