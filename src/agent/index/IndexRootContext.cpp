/*
 * Turns the folder of a served root into the values the index identifies it by, and translates
 * between absolute paths and component lists below it. make() normalizes the path text first,
 * since the root's identifiers are hashed from that text, then reads device, volume and
 * modification time from the disk. fileKey(), urlFor() and relativeComponents() work from those
 * stored values and do not touch the disk again.
 */
#include "agent/index/IndexRootContext.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/VolumeUUID.h"

namespace kestrova {

namespace {

std::string resolvedPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// Empty pieces are dropped, so "a//b/" gives {"a", "b"} and an empty remainder gives no
// components. "." and ".." are kept as they stand.
std::vector<std::string> splitComponents(std::string_view remainder) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= remainder.size()) {
    std::size_t end = remainder.find('/', start);
    if (end == std::string_view::npos) end = remainder.size();
    if (end > start) components.emplace_back(remainder.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

}  // namespace

std::string IndexRootContext::standardizedPath(const std::filesystem::path& folder) {
  std::string text = folder.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string IndexRootContext::stableID(std::string_view prefix, const std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t at = 0; at < values.size(); ++at) {
    // The separator keeps value boundaries in the hash: {"a", "bc"} and {"ab", "c"} would
    // otherwise join to the same text. Changing it changes the identifiers of existing roots.
    if (at > 0) joined += '\x1F';
    joined += values[at];
  }
  const auto digest = Sha256::hash(joined);
  return std::string(prefix) + "-" + Hex::encode(digest);
}

IndexRootContext IndexRootContext::make(const std::filesystem::path& folder, int index) {
  const std::string path = standardizedPath(folder);
  const RootID rootID(stableID("root", {path}));
  const std::filesystem::path url(path);
  std::string displayName = url.filename().string();
  if (displayName.empty()) displayName = path;

  std::uint64_t device = 0;
  std::optional<std::string> volumeUUID;
  std::int64_t modifiedSeconds = 0;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    device = info.st_dev;
    modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    volumeUUID = VolumeUUID::forDevice(device);
    // An empty UUID counts as none, so that volumeKey falls back to the device number instead of
    // becoming an empty prefix.
    if (volumeUUID && volumeUUID->empty()) volumeUUID.reset();
  }
  // Copied here because volumeUUID is moved from below. When lstat fails the key is "dev0".
  std::string volumeKey = volumeUUID ? *volumeUUID : "dev" + std::to_string(device);

  return IndexRootContext{
      .url = url,
      .path = path,
      .realPath = resolvedPath(path),
      .index = index,
      .rootID = rootID,
      .rootItemID = ItemID(stableID("item", {rootID.rawValue(), "/"})),
      .displayName = std::move(displayName),
      .device = device,
      .volumeUUID = std::move(volumeUUID),
      .volumeKey = std::move(volumeKey),
      .rowID = 0,
      .modifiedSeconds = modifiedSeconds,
  };
}

std::string IndexRootContext::fileKey(std::uint64_t objectDevice, std::uint64_t inode) const {
  // Inode numbers are unique just within one file system, hence the volume part. With device 5 and
  // volumeKey "X", inode 12 gives "X:12" on device 5 and "dev7:12" on device 7.
  const std::string volume = objectDevice == device ? volumeKey : "dev" + std::to_string(objectDevice);
  return volume + ":" + std::to_string(inode);
}

std::filesystem::path IndexRootContext::urlFor(const std::vector<std::string>& components) const {
  std::filesystem::path result = url;
  // Components must be relative: appending one that starts with "/" would replace the path built
  // so far.
  for (const auto& component : components) result /= component;
  return result;
}

std::optional<std::vector<std::string>> IndexRootContext::relativeComponents(std::string_view absolutePath) const {
  const auto tryBase = [&](const std::string& base) -> std::optional<std::vector<std::string>> {
    if (absolutePath == base) return std::vector<std::string>{};
    // The root "/" already ends in the separator; adding another would make the prefix "//" and
    // match none of its ordinary children.
    const std::string prefix = base.ends_with('/') ? base : base + "/";
    if (!absolutePath.starts_with(prefix)) return std::nullopt;
    return splitComponents(absolutePath.substr(prefix.size()));
  };
  // An empty list is still a present value, so the root itself returns here.
  if (auto components = tryBase(path)) return components;
  if (realPath != path) return tryBase(realPath);
  return std::nullopt;
}

}  // namespace kestrova
