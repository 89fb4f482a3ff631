#include "agent/server/LanFileAPIServer.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

std::optional<std::filesystem::path> canonicalPath(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

// "." and ".." removed without following links, and no trailing separator, so that the last
// component is always a name.
std::filesystem::path standardized(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::vector<std::string> componentsOf(const std::filesystem::path& path) {
  std::vector<std::string> components;
  for (const auto& component : standardized(path)) components.push_back(component.string());
  return components;
}

std::filesystem::path joined(const std::vector<std::string>& components, std::size_t count) {
  std::filesystem::path path;
  for (std::size_t index = 0; index < count; ++index) path /= components[index];
  return path;
}

bool sameFolder(const std::filesystem::path& left, const std::filesystem::path& right) {
  struct stat leftStatus {};
  struct stat rightStatus {};
  return ::stat(left.c_str(), &leftStatus) == 0 && ::stat(right.c_str(), &rightStatus) == 0 &&
         leftStatus.st_dev == rightStatus.st_dev && leftStatus.st_ino == rightStatus.st_ino;
}

// Two spellings of one name that are canonically equivalent name one folder only on a file system
// that normalises names; on most Linux file systems they are two different folders. So such a
// pair counts as equal only when both prefixes up to it lead to the very same folder.
bool sameComponent(const std::vector<std::string>& candidate, const std::vector<std::string>& root,
                   std::size_t index) {
  if (candidate[index] == root[index]) return true;
  if (UnicodeText::nfc(candidate[index]) != UnicodeText::nfc(root[index])) return false;
  return sameFolder(joined(candidate, index + 1), joined(root, index + 1));
}

}  // namespace

bool LanFileAPIServer::resolvesInside(const std::filesystem::path& candidate, const std::filesystem::path& root) {
  const auto resolvedRoot = canonicalPath(root);
  if (!resolvedRoot) return false;

  // Climb to the deepest ancestor that resolves; the names below it do not exist yet.
  std::filesystem::path existing = standardized(candidate);
  std::vector<std::filesystem::path> missing;
  std::optional<std::filesystem::path> resolvedExisting;
  while (!(resolvedExisting = canonicalPath(existing))) {
    const auto parent = existing.parent_path();
    if (parent.empty() || parent == existing) return false;
    missing.push_back(existing.filename());
    existing = parent;
  }
  std::filesystem::path resolvedCandidate = *resolvedExisting;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) resolvedCandidate /= *name;

  const auto rootComponents = componentsOf(*resolvedRoot);
  const auto candidateComponents = componentsOf(resolvedCandidate);
  if (candidateComponents.size() < rootComponents.size()) return false;
  for (std::size_t index = 0; index < rootComponents.size(); ++index) {
    if (!sameComponent(candidateComponents, rootComponents, index)) return false;
  }
  return true;
}

}  // namespace kestrova
