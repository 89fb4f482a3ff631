#include "agent/monitors/RootFolderPresence.h"


namespace kestrova {

std::optional<RootFolderPresence::Identity> RootFolderPresence::folderAt(const std::string& path) {
  std::error_code error;
  const auto status = FileStatus::read(path, true, error);
  if (!status || status->type != FileType::directory) return std::nullopt;
  return of(*status);
}

RootFolderPresence::Changes RootFolderPresence::observe(const std::vector<std::string>& roots) {
  return observe(roots, [](const std::string& root) { return std::optional<std::optional<Identity>>(folderAt(root)); });
}

RootFolderPresence::Changes RootFolderPresence::observe(const std::vector<std::string>& roots, const Look& look) {
  Changes changes;
  std::map<std::string, std::optional<Identity>> folders;
  for (const auto& root : roots) {
    if (folders.contains(root)) continue;
    const auto before = folders_.find(root);
    const std::optional<std::optional<Identity>> seen = look(root);
    std::optional<Identity> now;
    if (seen) {
      now = *seen;
    } else if (before != folders_.end()) {
      now = before->second;
    }
    folders.emplace(root, now);
    if (!looked_ || before == folders_.end()) continue;
    if (before->second && !now) changes.vanished.push_back(root);
    if (now && before->second != now) changes.returned.push_back(root);
  }
  if (looked_) changes.rootsChanged = roots != roots_;
  looked_ = true;
  roots_ = roots;
  folders_ = std::move(folders);
  return changes;
}

std::vector<std::string> RootFolderPresence::present() const {
  std::vector<std::string> found;
  for (const auto& root : roots_) {
    const auto folder = folders_.find(root);
    if (folder != folders_.end() && folder->second) found.push_back(root);
  }
  return found;
}

std::vector<std::string> RootFolderPresence::absent() const {
  std::vector<std::string> missing;
  for (const auto& root : roots_) {
    const auto folder = folders_.find(root);
    if (folder == folders_.end() || !folder->second) missing.push_back(root);
  }
  return missing;
}

}  // namespace kestrova
