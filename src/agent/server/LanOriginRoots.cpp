/*
 * Normalizes root paths by text alone and replaces the whole list under a lock; readers get their
 * own copy.
 */
#include "agent/server/LanOriginRoots.h"

namespace kestrova {

std::filesystem::path LanOriginRoots::standardized(const std::filesystem::path& path) {
  // Normalizing keeps a trailing slash: "/srv/a/../b/" becomes "/srv/b/", then "/srv/b" below,
  // while "/" stays whole.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void LanOriginRoots::update(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> standardizedRoots;
  standardizedRoots.reserve(roots.size());
  for (const auto& root : roots) standardizedRoots.push_back(standardized(root));
  std::lock_guard guard(lock_);
  roots_ = std::move(standardizedRoots);
}

std::vector<std::filesystem::path> LanOriginRoots::current() const {
  std::lock_guard guard(lock_);
  return roots_;
}

}  // namespace kestrova
