/*
 * Tracks whether root folders exist and whether they are still the same folder. foldersWithin()
 * looks at them side by side with a time limit, lookedUp() turns the results into a look function,
 * and observe() compares them with the previous round. In the nested optionals an empty outer
 * value means no answer, an empty inner one means no folder there.
 */
#include "agent/monitors/RootFolderPresence.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/files/ServedDiskCalls.h"
#include "platform/process/SideBySide.h"

namespace kestrova {

std::optional<RootFolderPresence::Identity> RootFolderPresence::folderAt(const std::string& path) {
  std::error_code error;
  const auto status = FileStatus::read(path, true, error);
  // A file of another type at the path counts as no folder.
  if (!status || status->type != FileType::directory) return std::nullopt;
  return of(*status);
}

std::optional<std::optional<RootFolderPresence::Identity>> RootFolderPresence::folderWithin(
    const std::string& root, const std::string& key, std::chrono::milliseconds patience) {
  // Judged by the look itself: other calls under the root (a listing held deep in it) do not keep
  // its folder from being looked at, but an earlier look at the same folder still under way does.
  struct Look {
    std::optional<Identity> found;
    std::atomic<bool> underWay{true};
  };
  static std::mutex looksLock;
  // Never freed, so no static destructor takes it from a call still running at process exit.
  static auto* const looks = new std::map<std::string, std::shared_ptr<std::atomic<bool>>>();
  // On the heap because the task may outlive this call once patience runs out. The map's pointer
  // shares ownership of the whole Look while exposing just its flag.
  auto look = std::make_shared<Look>();
  {
    std::lock_guard guard(looksLock);
    const auto earlier = looks->find(root);
    if (earlier != looks->end() && *earlier->second) return std::nullopt;
    (*looks)[root] = std::shared_ptr<std::atomic<bool>>(look, &look->underWay);
  }
  const bool answered = ServedDiskCalls::shared().runWithin(key, patience, [look, root] {
    // Stored before the flag is cleared, so a look is not marked finished until its result is in
    // place.
    look->found = folderAt(root);
    look->underWay = false;
  });
  // After a timeout the task may still be writing `found`, so it must not be read.
  if (!answered) return std::nullopt;
  return look->found;
}

RootFolderPresence::Looks RootFolderPresence::foldersWithin(const std::vector<std::string>& roots,
                                                            std::chrono::milliseconds patience) {
  std::vector<std::string> distinct;
  for (const auto& root : roots) {
    // A repeated root would find its twin's look under way and get no answer, so each is looked at
    // once.
    if (std::find(distinct.begin(), distinct.end(), root) == distinct.end()) distinct.push_back(root);
  }
  // Each parallel task writes only its own slot, so no lock is needed.
  std::vector<std::optional<std::optional<Identity>>> found(distinct.size());
  runSideBySide(distinct.size(),
                [&](std::size_t at) { found[at] = folderWithin(distinct[at], distinct[at], patience); });
  Looks looks;
  for (std::size_t at = 0; at < distinct.size(); ++at) looks.emplace(distinct[at], found[at]);
  return looks;
}

RootFolderPresence::Look RootFolderPresence::lookedUp(const Looks& looks) {
  // Holds a reference, so `looks` must outlive the returned function. A root missing from it
  // counts as unanswered.
  return [&looks](const std::string& root) -> std::optional<std::optional<Identity>> {
    const auto found = looks.find(root);
    return found == looks.end() ? std::nullopt : found->second;
  };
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
      // No answer keeps the last known state, so a stalled disk is not reported as a vanished
      // folder. A new root without an answer is stored as absent.
      now = before->second;
    }
    folders.emplace(root, now);
    // The first round, and a root's first appearance later on, only set the baseline.
    if (!looked_ || before == folders_.end()) continue;
    if (before->second && !now) changes.vanished.push_back(root);
    // Going from folder A to none is "vanished"; from none to B, or from A straight to a different
    // B, is "returned".
    if (now && before->second != now) changes.returned.push_back(root);
  }
  // Order and duplicates count: {"/a", "/b"} followed by {"/b", "/a"} is a change.
  if (looked_) changes.rootsChanged = roots != roots_;
  looked_ = true;
  roots_ = roots;
  // Roots no longer listed are forgotten, so one added back later starts from a new baseline.
  folders_ = std::move(folders);
  return changes;
}

std::vector<std::string> RootFolderPresence::present() const {
  std::vector<std::string> found;
  // Follows the list given to the last observe(), so its order and duplicates carry over, as they
  // do in absent().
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
