#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace kestrova {

// The root folders the legacy file routes serve, replaced whenever the runtime adopts a new set of
// active roots. Safe from any thread; once update() returns, every later read sees the new list.
class LanOriginRoots {
 public:
  // Stores each path standardized ("." and ".." resolved by text, no trailing "/"), in order.
  void update(const std::vector<std::filesystem::path>& roots);
  std::vector<std::filesystem::path> current() const;

  static std::filesystem::path standardized(const std::filesystem::path& path);

 private:
  mutable std::mutex lock_;
  std::vector<std::filesystem::path> roots_;
};

}  // namespace kestrova
