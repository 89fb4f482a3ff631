/*
 * Maps item identifiers to files beneath the served roots and back to relative paths. In the
 * snapshot form, originURL finds the item's root, has originRootURL match it to a folder, appends
 * the names that relativePathComponents collects, and then checks the result on disk. In the index
 * form, indexedFile takes the record from indexRecords and its path from the dispatcher, then
 * examines the entry itself. Errors of the index pass through indexCall, which hands them to
 * throwRouteError. The instance holds just its options, so the index, dispatcher and root list are
 * asked for again on each call.
 */
#include "agent/files/LanFileOrigins.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanOriginRoots.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/v3/V3ItemsRequest.h"
#include "platform/files/FileStatus.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/ServedRequestAdmission.h"

namespace kestrova {

namespace fs = std::filesystem;

LanFileOrigins::LanFileOrigins(LanFileOriginsOptions options) : options_(std::move(options)) {}

std::shared_ptr<AgentItemIndex> LanFileOrigins::itemIndex() const {
  // Two calls may give different indexes, so a request that needs one index throughout keeps the
  // returned pointer and passes it on.
  return options_.itemIndex ? options_.itemIndex() : nullptr;
}

std::shared_ptr<LanV3Dispatcher> LanFileOrigins::dispatcher() const {
  return options_.dispatcher ? options_.dispatcher() : nullptr;
}

std::shared_ptr<const IndexedProviderSnapshot> LanFileOrigins::snapshot() const {
  if (!options_.snapshotCache) throw std::runtime_error("the file routes have no provider snapshot");
  return options_.snapshotCache->current();
}

// An identifier made by hashing cannot be turned back into a path, so each served folder is hashed
// again and compared. The folder's exact spelling counts: the same directory written differently
// gives another identifier and is not found.
std::optional<fs::path> LanFileOrigins::originRootURL(const ProviderRootSnapshot& root) const {
  // One copy for the whole lookup, so a concurrent update is seen wholly or not at all.
  const auto roots = options_.originRoots ? options_.originRoots() : std::vector<fs::path>();
  for (const auto& folder : roots) {
    if (ProviderItemIdentity::stableID("root", {folder.string()}) == root.rootID.rawValue()) return folder;
  }
  return std::nullopt;
}

// Climbs from the item through its parents, collecting names bottom up, and returns them reversed.
// For a.txt in Docs directly below the root, names becomes a.txt, Docs and the answer is Docs,
// a.txt.
std::optional<std::vector<std::string>> LanFileOrigins::relativePathComponents(
    const ProviderItemSnapshot& item, const IndexedProviderSnapshot& snapshot) {
  std::set<std::string> visited;
  std::vector<std::string> names;
  const ProviderItemSnapshot* current = &item;
  for (;;) {
    // An identifier met a second time means the parents form a loop, which would otherwise keep
    // this climb going for ever.
    if (!visited.insert(current->itemID.rawValue()).second) return std::nullopt;
    // Tested before the name is added, so the root's own name never enters the path; the root's
    // folder already stands for it.
    if (!current->parentID) return std::vector<std::string>(names.rbegin(), names.rend());
    names.push_back(current->name);
    current = snapshot.item(*current->parentID);
    if (current == nullptr) return std::nullopt;
  }
}

std::optional<fs::path> LanFileOrigins::originURL(const ProviderItemSnapshot& item,
                                                  const IndexedProviderSnapshot& snapshot) const {
  const ProviderRootSnapshot* root = nullptr;
  for (const auto& candidate : snapshot.snapshot.roots) {
    if (candidate.rootID == item.rootID) {
      root = &candidate;
      break;
    }
  }
  if (root == nullptr) return std::nullopt;
  const auto folder = originRootURL(*root);
  if (!folder) return std::nullopt;
  const auto names = relativePathComponents(item, snapshot);
  if (!names) return std::nullopt;
  fs::path url = *folder;
  for (const auto& name : *names) {
    // Refused before joining: appending a name that starts with "/" would replace the whole path
    // built so far, and ".." would climb out of the folder once the path is standardized.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    url /= name;
  }
  url = LanOriginRoots::standardized(url);
  // Must come before the step and the checks below, which look at the root's disk.
  if (!ServedRequestAdmission::admit(folder->string())) throwRouteError(V3Error(V3ErrorCode::rootUnavailable));
  const ServedDiskStep step(url);
  if (!LanFileAPIServer::resolvesInside(url, *folder)) return std::nullopt;
  // A root swapped since it was resolved (for a link to /etc, say) is served no more.
  try {
    RootDirectories::shared().checkRoot(*folder);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return url;
}

// Works on names alone, by dropping as many leading components as the folder has. With folder
// /srv/share and url /srv/share/Docs/a.txt, the folder counts three components ("/", "srv",
// "share"), and the rest joins to "Docs/a.txt".
std::string LanFileOrigins::relativePathForURL(const fs::path& url, const RootID& rootID,
                                               const ProviderSnapshot& snapshot) const {
  std::optional<fs::path> folder;
  for (const auto& root : snapshot.roots) {
    if (root.rootID == rootID) {
      folder = originRootURL(root);
      break;
    }
  }
  if (!folder) throw LanFileAPIServerRouteError::notFound("root not found");
  if (!isDescendant(url, *folder)) throw LanFileAPIServerRouteError::badRequest("path escapes selected root");
  const fs::path standardURL = LanOriginRoots::standardized(url);
  const fs::path standardFolder = LanOriginRoots::standardized(*folder);
  const auto below = std::distance(standardFolder.begin(), standardFolder.end());
  std::string relative;
  auto component = standardURL.begin();
  // Cannot run past the end: isDescendant has already shown that the url has at least as many
  // components as the folder.
  std::advance(component, below);
  for (; component != standardURL.end(); ++component) {
    if (!relative.empty()) relative += '/';
    relative += component->string();
  }
  return relative.empty() ? "/" : relative;
}

// Comparing whole components rather than text keeps /srv/share2 from counting as lying below
// /srv/share. The two paths being equal also gives true.
bool LanFileOrigins::isDescendant(const fs::path& url, const fs::path& folder) {
  const fs::path child = LanOriginRoots::standardized(url);
  const fs::path ancestor = LanOriginRoots::standardized(folder);
  auto childPart = child.begin();
  for (const auto& part : ancestor) {
    if (childPart == child.end() || *childPart != part) return false;
    ++childPart;
  }
  return true;
}

std::int64_t LanFileOrigins::fileSize(const fs::path& url) {
  std::error_code error;
  const auto status = FileStatus::read(url, true, error);
  if (!status) throw std::system_error(error, "size of " + url.string());
  return status->size;
}

void LanFileOrigins::throwRouteError(const V3Error& error) {
  using Route = LanFileAPIServerRouteError;
  switch (error.code) {
    case V3ErrorCode::notFound:
    case V3ErrorCode::notAFolder: throw Route::notFound("item not found");
    case V3ErrorCode::nameExists: throw Route::conflict("item already exists");
    case V3ErrorCode::diskLow: throw Route::insufficientStorage("disk space is low");
    case V3ErrorCode::rootUnavailable:
    case V3ErrorCode::internalError: throw Route::serviceUnavailable("index unavailable");
    // A version conflict is a refused request here, not a 409: the file routes answer their own
    // conflicts with a conflict body before the index is asked.
    case V3ErrorCode::conflict:
    case V3ErrorCode::cursorInvalid:
    case V3ErrorCode::anchorMalformed:
    case V3ErrorCode::limitExceeded:
    case V3ErrorCode::nameInvalid:
    case V3ErrorCode::protocolUnsupported: break;
  }
  throw Route::badRequest("request refused by the index");
}

std::map<std::string, V3ItemRecord> LanFileOrigins::indexRecords(const std::vector<ItemID>& ids,
                                                                 bool includeAncestors, AgentItemIndex& index) {
  const auto answer = indexCall([&] {
    return index.items(V3ItemsRequest{ids, includeAncestors}, std::numeric_limits<std::int64_t>::max());
  });
  std::map<std::string, V3ItemRecord> records;
  for (const auto& record : answer.items) records.emplace(record.itemID.rawValue(), record);
  return records;
}

// Goes from the record to the path to the disk, so an unknown item or a folder is refused before
// any path is asked for.
LanIndexedFile LanFileOrigins::indexedFile(const ItemID& itemID, AgentItemIndex& index) const {
  auto records = indexRecords({itemID}, false, index);
  const auto found = records.find(itemID.rawValue());
  if (found == records.end() || found->second.kind != V3ItemKind::file) {
    throw LanFileAPIServerRouteError::notFound("item not found");
  }
  // Held until the function returns, because paths is a plain pointer obtained from this
  // dispatcher.
  const auto current = dispatcher();
  V3OriginPaths* paths = current ? current->originPaths() : nullptr;
  if (paths == nullptr) throw LanFileAPIServerRouteError::serviceUnavailable("index unavailable");
  fs::path url = indexCall([&] { return paths->itemURL(found->second); });
  // Examined in its folder as reached beneath the root, the entry itself: a file turned into a
  // link, or whose path now passes through one, is not served, as a file gone is not.
  const ServedDiskStep step(url);
  RootDirectory::Parent parent;
  try {
    parent = RootDirectories::shared().parentOf(url);
  } catch (const std::system_error& failure) {
    // ESTALE is the one failure that speaks of the root rather than the file, hence 503; every
    // other failure to reach the parent folder is answered as a missing item.
    if (failure.code().value() == ESTALE) throwRouteError(V3Error(V3ErrorCode::rootUnavailable));
    throw LanFileAPIServerRouteError::notFound("item not found");
  }
  ServedDiskCalls::progressed();
  struct stat entry {};
  // Looks the name up in the already opened parent folder instead of walking the full path again,
  // so a folder replaced meanwhile cannot redirect the look. The flag makes a link report itself,
  // not its target.
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(entry.st_mode)) {
    throw LanFileAPIServerRouteError::notFound("item not found");
  }
  return LanIndexedFile{std::move(found->second), std::move(url)};
}

std::chrono::microseconds LanFileOrigins::timeoutDuration() const {
  // Clamped: an odd value from the command line must not overflow the conversion.
  double seconds = options_.originReadTimeout;
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // as zero.
  if (!(seconds > 0)) return std::chrono::microseconds(0);
  // One thousand million seconds is 1e15 microseconds, well inside 64 bits; the default of 5
  // seconds becomes 5,000,000.
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
}

}  // namespace kestrova
