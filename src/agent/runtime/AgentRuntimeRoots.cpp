#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "agent/common/AgentDocumentFormat.h"
#include "agent/common/AgentError.h"
#include "agent/runtime/AgentRuntime.h"
#include "agent/runtime/AuthorizedRootPayload.h"
#include "platform/encoding/Base64.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/RootDirectories.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

// Why `path` cannot be shared, in the words the user reads after it; nothing for a folder this
// user can list.
std::optional<std::string> authorizeRootRefusal(const std::string& path) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such folder";
    if (errno == EACCES) return "permission denied: a folder on the way cannot be entered";
    return std::strerror(errno);
  }
  if (S_ISREG(found.st_mode)) return "is a file, not a folder";
  if (!S_ISDIR(found.st_mode)) return "is not a folder";
  if (::access(path.c_str(), R_OK | X_OK) != 0) return "permission denied: this user cannot read the folder";
  return std::nullopt;
}

// The log line of a hold that serves roots again: those back (held now, not before, and served
// before: a root served for the first time is no return), and those still refused, with why.
// Nothing when none is back.
std::optional<std::string> rootsHeldAgainLine(const std::vector<std::string>& heldBefore,
                                              const std::vector<std::string>& held,
                                              const std::set<std::string>& servedBefore,
                                              const std::vector<SelectedRootAccessStatus>& statuses) {
  std::string back;
  for (const auto& root : held) {
    if (std::binary_search(heldBefore.begin(), heldBefore.end(), root) || !servedBefore.contains(root)) continue;
    back += (back.empty() ? "" : ", ") + root;
  }
  if (back.empty()) return std::nullopt;
  RootDirectories& served = RootDirectories::shared();
  std::string refused;
  for (const auto& status : statuses) {
    if (std::binary_search(held.begin(), held.end(), status.path)) continue;
    std::string why = status.error.value_or("");
    if (why == "root_replaced_by_symlink") {
      why = served.openAlongShape(status.path).why();
    } else if (why.empty()) {
      why = served.refusal(status.path).value_or("");
    }
    refused += (refused.empty() ? "" : ", ") + status.path + " (" + (why.empty() ? "not held" : why) + ")";
  }
  return "served root folders back; held again: " + back + (refused.empty() ? "" : "; still refused: " + refused);
}

}  // namespace

std::vector<std::string> AgentRuntime::selectedRoots() {
  std::vector<SelectedRootEntry> entries;
  for (const auto& folder : configuration_.directRoots) entries.push_back(SelectedRootEntry{folder.string(), std::nullopt});
  // Read anew on every call: the menu-bar role and authorize-root edit the file while we run.
  SelectedRoots file = SelectedRoots::read(configuration_.rootsFile);
  entries.insert(entries.end(), std::make_move_iterator(file.roots.begin()), std::make_move_iterator(file.roots.end()));
  return rootAccessManager_.activate(entries);
}

void AgentRuntime::setActiveSelectedRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> standardized;
  standardized.reserve(roots.size());
  for (const auto& root : roots) standardized.push_back(standardizedFolderPath(root));
  {
    std::lock_guard guard(rootResolutionStateLock_);
    activeSelectedRoots_ = standardized;
  }
  // Held open before anything is served or crawled: every access below a root then goes through
  // the folder approved just now, and a root swapped later is refused until approved again.
  RootDirectories& served = RootDirectories::shared();
  const std::vector<std::string> heldBefore = served.heldFolders();
  served.hold(standardized);
  // A root refused in the form it has now (a link where a folder was, nothing there) is watched
  // until its true form is back and held again then, whatever the tick is doing: no event of its
  // own may come to ask for it.
  const std::vector<std::string> held = served.heldFolders();
  for (const auto& root : standardized) {
    if (!std::binary_search(held.begin(), held.end(), root)) rootReturnWatch_.lookFor(root);
  }
  const std::vector<SelectedRootAccessStatus> statuses = rootAccessManager_.statuses();
  for (const auto& status : statuses) {
    if (status.error == "root_replaced_by_symlink") rootReturnWatch_.lookFor(status.path);
  }
  std::set<std::string> servedBefore;
  {
    std::lock_guard guard(rootResolutionStateLock_);
    servedBefore = sweptServedRoots_;
  }
  if (const auto line = rootsHeldAgainLine(heldBefore, held, servedBefore, statuses)) {
    logger_.log(*line, "root-held-again", clock_.now());
  }
  // Published before the sweep starts: a phone is answered for every root at once, whatever the
  // sweep of one of them meets on its disk.
  if (services_.lan) services_.lan->publishRoots(standardized);
  sweepNewlyServedRoots(standardized);
}

void AgentRuntime::sweepNewlyServedRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> fresh;
  {
    std::lock_guard guard(rootResolutionStateLock_);
    for (const auto& root : roots) {
      if (sweptServedRoots_.insert(root).second) fresh.push_back(root);
    }
  }
  // The periodic sweep reaches a root only once it is held; a root's first activation is its start.
  if (!fresh.empty()) removeOrphanedServedTemporaries(fresh, true);
}

void AgentRuntime::startRootResolutionIfNeeded() {
  {
    std::lock_guard guard(rootResolutionStateLock_);
    if (rootResolutionStarted_) return;
    rootResolutionStarted_ = true;
    rootResolutionCompleted_ = false;
    rootResolutionError_.reset();
  }
  rootResolution_ = std::jthread([this] {
    try {
      std::lock_guard holding(rootHoldLock_);
      const std::vector<std::string> roots = selectedRoots();
      setActiveSelectedRoots(roots);
      std::lock_guard guard(rootResolutionStateLock_);
      rootResolutionCompleted_ = true;
      rootResolutionError_.reset();
    } catch (const std::exception& failure) {
      std::lock_guard guard(rootResolutionStateLock_);
      rootResolutionCompleted_ = true;
      rootResolutionError_ = failure.what();
    }
  });
}

std::vector<std::string> AgentRuntime::currentActiveSelectedRoots() const {
  std::lock_guard guard(rootResolutionStateLock_);
  return activeSelectedRoots_;
}

bool AgentRuntime::rootResolutionIsCompleted() const {
  std::lock_guard guard(rootResolutionStateLock_);
  return rootResolutionCompleted_;
}

void AgentRuntime::writeAuthorizedRoot(SelectedRootEntry entry) {
  FolderMaker::createWithParents(configuration_.rootsFile.parent_path(), 0700);
  const SelectedRoots existing = SelectedRoots::read(configuration_.rootsFile);
  existing.authorizing(std::move(entry), configuration_.replaceAuthorizedRoots).write(configuration_.rootsFile);
}

void AgentRuntime::authorizeRoot(std::ostream& standardOutput) {
  // The interactive road shows a folder picker; this build has none.
  if (!configuration_.authorizeRootPath) throw AgentError::rootAuthorizationRequiresAppKit();
  const std::string path = standardizedFolderPath(*configuration_.authorizeRootPath);
  if (const auto refusal = authorizeRootRefusal(path)) {
    throw AgentError::invalidValue("--authorize-root-path", path, *refusal);
  }

  const Bytes bookmark = bookmarks_->create(path);
  writeAuthorizedRoot(SelectedRootEntry{path, Base64::encode(bookmark)});

  AuthorizedRootPayload payload;
  payload.path = path;
  payload.rootsFile = configuration_.rootsFile.string();
  payload.bookmarkByteCount = static_cast<std::int64_t>(bookmark.size());
  standardOutput << Json::encode(payload, agentDocumentFormat()) << "\n";
  standardOutput.flush();
}

}  // namespace kestrova
