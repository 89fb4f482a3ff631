#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/server/LanFileAPIServerError.h"
#include "agent/v3/LanV3Dispatcher.h"
#include "core/records/Identifier.h"
#include "core/snapshot/IndexedProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ItemRecord.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/net/TimedWorkPool.h"

namespace kestrova {

struct LanFileOriginsOptions {
  // The root folders served right now, standardized, in the runtime's order (LanOriginRoots).
  std::function<std::vector<std::filesystem::path>()> originRoots;
  // The attached item index and its dispatcher, each read afresh for every call; none (or an
  // empty answer) means no index is attached and the routes work from the snapshot.
  std::function<std::shared_ptr<AgentItemIndex>()> itemIndex;
  std::function<std::shared_ptr<LanV3Dispatcher>()> dispatcher;
  std::shared_ptr<ProviderSnapshotCache> snapshotCache;  // required for the snapshot form
  // Bound of every timed open or read of an origin file, in seconds; 0 or less fails every timed
  // read that has not finished at once.
  double originReadTimeout = 5;
  TimedWorkPool* pool = &TimedWorkPool::shared();
};

// An index record with the file it stands for on this machine.
struct LanIndexedFile {
  V3ItemRecord record;
  std::filesystem::path originURL;
};

// Turns the item identifiers of the file routes into origin files inside the served roots, in
// either form: from the provider snapshot (items rebuilt from their parent chain below the folder
// whose path hashes to the snapshot root's identifier) while no index is attached, from the index
// and the dispatcher's origin paths while one is. Also the operations every file route shares: the
// size query, the translation of index errors into route errors and the time-out of origin reads.
// Keeps no state of its own; safe from any thread.
class LanFileOrigins {
 public:
  explicit LanFileOrigins(LanFileOriginsOptions options);

  // The attached index and dispatcher, copied once; none in the snapshot form.
  std::shared_ptr<AgentItemIndex> itemIndex() const;
  std::shared_ptr<LanV3Dispatcher> dispatcher() const;
  // The current snapshot. Throws what ProviderSnapshotCache::current() throws.
  std::shared_ptr<const IndexedProviderSnapshot> snapshot() const;

  // --- snapshot form: every failure is an absent answer; the caller chooses the refusal ---
  // The served folder whose path gives the root's identifier ("root-" + SHA-256 of the path);
  // none for a root the agent no longer serves.
  std::optional<std::filesystem::path> originRootURL(const ProviderRootSnapshot& root) const;
  // The names from below the root down to the item, top first; the root's own item gives none.
  // Nothing for a cyclic chain or a parent missing from the snapshot.
  static std::optional<std::vector<std::string>> relativePathComponents(const ProviderItemSnapshot& item,
                                                                        const IndexedProviderSnapshot& snapshot);
  // The item's file, which may not exist (any more). Nothing when the root record or its folder is
  // missing, the chain breaks, a name is empty, "." or ".." or holds "/", the path resolves
  // outside the root (a symbolic link leading out), or the root was swapped since it was resolved.
  // The one refusal thrown: the request this thread answers is let into the item's root here
  // (ServedRequestAdmission), before any look at its disk, and a root that refuses it (not
  // answering, or at its bound of requests) is 503 "index unavailable", as an unavailable root is
  // in the index form.
  std::optional<std::filesystem::path> originURL(const ProviderItemSnapshot& item,
                                                 const IndexedProviderSnapshot& snapshot) const;
  // The path of `url` below its root, "/" for the root itself, else without a leading "/"
  // ("Docs/a.txt"). Throws LanFileAPIServerRouteError notFound "root not found" and badRequest
  // "path escapes selected root" (judged by names, links not resolved).
  std::string relativePathForURL(const std::filesystem::path& url, const RootID& rootID,
                                 const ProviderSnapshot& snapshot) const;

  // Whether `url` equals `folder` or lies below it, by standardized path components compared
  // exactly; links are not resolved.
  static bool isDescendant(const std::filesystem::path& url, const std::filesystem::path& folder);
  // The size of the file (links followed). Throws std::system_error when it cannot be had.
  static std::int64_t fileSize(const std::filesystem::path& url);

  // --- index form ---
  // Runs `body`; a V3Error it throws becomes the route error of its code (the table in the .cpp:
  // notFound/notAFolder 404 "item not found", nameExists 409 "item already exists", diskLow 507
  // "disk space is low", rootUnavailable/internalError 503 "index unavailable", every other code
  // 400 "request refused by the index"). Anything else passes unchanged.
  template <class Body>
  static decltype(auto) indexCall(Body&& body) {
    try {
      return std::forward<Body>(body)();
    } catch (const V3Error& error) {
      throwRouteError(error);
    }
  }
  [[noreturn]] static void throwRouteError(const V3Error& error);

  // The records of the identifiers by identifier; unknown ones are absent, and of a record answered
  // twice the first wins.
  static std::map<std::string, V3ItemRecord> indexRecords(const std::vector<ItemID>& ids, bool includeAncestors,
                                                          AgentItemIndex& index);
  // A file the index knows and that exists at its origin path, examined beneath its served root: 404
  // "item not found" for an unknown item, a folder or package, nothing on disk, a symbolic link
  // there, or a path that now passes through one; 503 "index unavailable" without a dispatcher that
  // maps paths, for a root swapped since it was mapped, and for a root that does not let the
  // request in (see V3OriginPaths::itemURL). The look at the file counts as a call on its root.
  LanIndexedFile indexedFile(const ItemID& itemID, AgentItemIndex& index) const;

  // --- timed origin reads ---
  // Runs `read` on the pool as work of `url`'s served root (a call on that root while it runs; see
  // TimedWorkPool) and waits at most originReadTimeout for it. Throws what `read` threw,
  // LanFileAPIServerError originReadTimedOut of `url`'s path when the time passes (the read goes
  // on, and its late result is dropped), originReadsBusy when the pool refuses more stalled work of
  // that root.
  template <class T>
  T withOriginReadTimeout(const std::filesystem::path& url, std::function<T()> read) const {
    auto result =
        options_.pool->run<T>(ServedDiskStep::rootServing(url).value_or(std::string()), std::move(read), timeoutDuration());
    using Kind = typename TimedWorkPool::Result<T>::Kind;
    switch (result.kind) {
      case Kind::value: return std::move(*result.value);
      case Kind::failed: std::rethrow_exception(result.error);
      case Kind::timedOut: throw LanFileAPIServerError::originReadTimedOut(url.string(), options_.originReadTimeout);
      case Kind::refused: break;
    }
    throw LanFileAPIServerError::originReadsBusy(url.string());
  }

  double originReadTimeout() const { return options_.originReadTimeout; }
  TimedWorkPool& pool() const { return *options_.pool; }

 private:
  std::chrono::microseconds timeoutDuration() const;

  const LanFileOriginsOptions options_;
};

}  // namespace kestrova
