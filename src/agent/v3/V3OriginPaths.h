#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3ItemRecord.h"
#include "core/v3/V3Root.h"

namespace kestrova {

// Turns an index record into the file the item is on this machine, and refuses any path that
// leaves the item's shared root (through a symbolic link, say). Every index-backed access to the
// served folders goes through it, and so it is where a phone's request is let into the root it
// works in (ServedRequestAdmission), before any step on that root's disk: a root that refuses it
// (not answering, or at its bound of requests) is V3Error rootUnavailable at once. Its own looks
// at the disk count as calls on the root (ServedDiskStep). Keeps the roots of the last hello answer
// it fetched; a root it does not know makes it fetch a fresh answer once. Safe from any thread: the
// lock covers only the root map, never a call to the index or the file system.
class V3OriginPaths {
 public:
  explicit V3OriginPaths(std::shared_ptr<AgentItemIndex> index);

  // The shared root with that identifier. On a miss, replaces the whole map from a new hello answer
  // (the first of two roots with one identifier wins; roots gone from the answer are dropped) and
  // looks again: V3Error(rootUnavailable) when it is still unknown. A root dropped by the index is
  // answered from the map until some miss replaces it. Throws whatever hello throws.
  V3Root root(const RootID& rootID);

  // The item's file, folder or package, checked to resolve inside its root: V3Error notFound with
  // the item's identifier when it does not, rootUnavailable when the root was swapped or does not
  // let the request this thread answers in. The index's errors (notFound for an unknown item or
  // root item) pass unchanged.
  std::filesystem::path itemURL(const V3ItemRecord& record);

  // A folder or package that may receive children: as itemURL, and in addition every step from
  // the root down must be a real folder (no link, no file, nothing missing), else V3Error notFound
  // with the item's identifier. A file is V3Error notAFolder with its identifier.
  std::filesystem::path folderURL(const V3ItemRecord& record);

  // Whether `url` lies at or below `root` (both standardized, no links followed) and each step from
  // the root down to it is a real folder, not followed when it is a link. The root itself may be a
  // link to a folder. The url equal to the root answers true when the root is a folder.
  static bool isRealDirectoryChain(const std::filesystem::path& url, const std::filesystem::path& root);

  // V3Error rootUnavailable when `rootFolder` is a served root (RootDirectories) not held in place
  // now (swapped for a link, say, gone, or never opened): such a root is served no more, by any
  // route, until the runtime has approved it again, even where an outer root serves its own folder
  // at that path.
  static void checkRootInPlace(const std::filesystem::path& rootFolder);

 private:
  std::filesystem::path rootFolder(const RootID& rootID);

  const std::shared_ptr<AgentItemIndex> index_;
  std::mutex lock_;  // guards roots_
  std::map<std::string, V3Root> roots_;  // by the root identifier's text
};

}  // namespace kestrova
