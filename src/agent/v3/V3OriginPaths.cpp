#include "agent/v3/V3OriginPaths.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "agent/server/LanFileAPIServer.h"
#include "core/v3/V3Error.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/ServedRequestAdmission.h"

namespace kestrova {

namespace {

std::vector<std::filesystem::path> componentsOf(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return {normal.begin(), normal.end()};
}

}  // namespace

V3OriginPaths::V3OriginPaths(std::shared_ptr<AgentItemIndex> index) : index_(std::move(index)) {}

V3Root V3OriginPaths::root(const RootID& rootID) {
  {
    std::lock_guard guard(lock_);
    if (const auto found = roots_.find(rootID.rawValue()); found != roots_.end()) return found->second;
  }
  // Outside the lock: two misses at once may both ask, and the later map wins; both are current.
  const auto hello = index_->hello();
  std::map<std::string, V3Root> fresh;
  for (const auto& listed : hello.roots) fresh.try_emplace(listed.rootID.rawValue(), listed);
  const auto found = fresh.find(rootID.rawValue());
  std::optional<V3Root> answer;
  if (found != fresh.end()) answer = found->second;
  {
    std::lock_guard guard(lock_);
    roots_ = std::move(fresh);
  }
  if (!answer) throw V3Error(V3ErrorCode::rootUnavailable);
  return *answer;
}

std::filesystem::path V3OriginPaths::rootFolder(const RootID& rootID) {
  auto folder = index_->originURL(root(rootID).rootItemID);
  // The first step of a request on this root's disk comes after this: a root that does not let
  // the request in is answered at once, before anything waits on that disk.
  if (!ServedRequestAdmission::admit(folder.string())) throw V3Error(V3ErrorCode::rootUnavailable);
  checkRootInPlace(folder);
  return folder;
}

void V3OriginPaths::checkRootInPlace(const std::filesystem::path& rootFolder) {
  const ServedDiskStep step(rootFolder);
  try {
    RootDirectories::shared().checkRoot(rootFolder);
  } catch (const std::system_error&) {
    throw V3Error(V3ErrorCode::rootUnavailable);
  }
}

std::filesystem::path V3OriginPaths::itemURL(const V3ItemRecord& record) {
  auto url = index_->originURL(record.itemID);
  const auto folder = rootFolder(record.rootID);
  const ServedDiskStep step(url);
  if (!LanFileAPIServer::resolvesInside(url, folder)) throw V3Error::notFound(record.itemID);
  return url;
}

std::filesystem::path V3OriginPaths::folderURL(const V3ItemRecord& record) {
  if (record.kind == V3ItemKind::file) throw V3Error(V3ErrorCode::notAFolder, record.itemID);
  auto url = itemURL(record);
  const auto rootURL = rootFolder(record.rootID);
  const ServedDiskStep step(url);
  if (!LanFileAPIServer::resolvesInside(url, rootURL) || !isRealDirectoryChain(url, rootURL)) {
    throw V3Error::notFound(record.itemID);
  }
  return url;
}

bool V3OriginPaths::isRealDirectoryChain(const std::filesystem::path& url, const std::filesystem::path& root) {
  const auto urlComponents = componentsOf(url);
  const auto rootComponents = componentsOf(root);
  if (urlComponents.size() < rootComponents.size()) return false;
  for (std::size_t index = 0; index < rootComponents.size(); ++index) {
    if (urlComponents[index] != rootComponents[index]) return false;
  }
  // The root may be reached through a link; nothing below it may.
  const ServedDiskStep onTheDisk(url);
  struct stat status {};
  std::filesystem::path step;
  for (const auto& component : rootComponents) step /= component;
  if (::stat(step.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  for (std::size_t index = rootComponents.size(); index < urlComponents.size(); ++index) {
    ServedDiskCalls::progressed();  // each folder looked at is a step: a deep path on a slow disk moves on
    step /= urlComponents[index];
    if (::lstat(step.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  }
  return true;
}

}  // namespace kestrova
