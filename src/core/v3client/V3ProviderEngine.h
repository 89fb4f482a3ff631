#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/store/ProviderLocalIndex.h"
#include "core/store/V3ProviderRequestInbox.h"
#include "core/store/V3ProviderStatusSink.h"
#include "core/v3/V3IndexStatus.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3Root.h"
#include "core/v3client/V3ChangeBatch.h"
#include "core/v3client/V3Client.h"
#include "core/v3client/V3ConflictRecording.h"
#include "core/v3client/V3EngineContainer.h"
#include "core/v3client/V3MemoryGovernor.h"
#include "core/v3client/V3OfflineMutationQueue.h"
#include "core/v3client/V3ProviderSyncAnchor.h"
#include "core/v3client/V3SerialGate.h"
#include "core/v3client/V3TimeLimit.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/time/Clock.h"
#include "platform/time/Date.h"

namespace kestrova {

// Keeps the phone's provider store (the local mirror of one agent's folders) in step with that
// agent over V3. A library: the phone's file-provider host builds one engine per paired computer,
// hands it its collaborators and calls its public operations from any thread.
//
// Locks. storeLock (recursive) is held around every call into the store: all store use goes
// through withStore(). stateLock (plain) guards the engine's mutable state and is held only for
// short sections. stateLock may be taken inside withStore(), never the reverse. No lock is held
// across an exchange with the agent; debug builds stop the process when a request wrapper or an
// exchange of the engine's client starts with either lock held on that thread, or withStore()
// is entered with stateLock held.
//
// Requests. Every read goes through network(): memory headroom, then the serial gate (reads run
// one at a time in arrival order), then the networkTimeout limit. Writes go through
// contentWindow(): memory headroom, then the mutationTimeout limit, without the gate, so a write
// is never held behind a read. A failure that says the pairing must be repaired, or that the
// agent is too old, is remembered (needsRepair, isReadOnly) until the next good hello.
class V3ProviderEngine {
 public:
  // The engine's own plain failure: what() is the message.
  class RequestFailure : public std::exception {
   public:
    explicit RequestFailure(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    std::string message_;
  };

  struct Configuration {
    std::int64_t listPageLimit = 1000;         // page size of folder listings
    std::int64_t changesBatchLimit = 1000;     // changes asked per request, also capped by the agent
    double pullInterval = 5.0;                 // seconds between pulls that are not forced
    double networkTimeout = 15.0;              // seconds, each read request
    std::int64_t maximumBatchesPerPull = 200;  // change requests per pull
    double countRefreshInterval = 600.0;       // seconds a cached count stays fresh
    std::int64_t completedRequestHistory = 100;
    double mutationTimeout = 60.0;  // seconds, each write request
    std::int64_t maximumReplayAttempts = 8;
  };

  // What the host hands the engine. store and client are required; the rest may stay empty.
  struct Setup {
    std::shared_ptr<ProviderLocalIndex> store;
    std::optional<V3Client> client;
    V3MemoryGovernor governor = V3MemoryGovernor::live();
    Configuration configuration;
    std::shared_ptr<V3ProviderRequestInbox> inbox;
    std::shared_ptr<V3ProviderStatusSink> statusSink;
    // The kind of route in use, for the status; may be called from any thread.
    std::function<std::optional<std::string>()> routeKind;
    // The engine's wall clock (pull spacing, ages, time stamps) and the clock its time limits are
    // measured on; null means the system clock. Must outlive the engine.
    const Clock* clock = &SystemClock::shared();
    // Where copies of created or replaced contents are kept; nothing is cached without one.
    std::optional<std::filesystem::path> contentCacheDirectory;
    // The host's queue of changes made while the agent is out of reach, and its conflict sink.
    std::shared_ptr<V3OfflineMutationQueue> offlineQueue;
    std::shared_ptr<V3ConflictRecording> conflicts;
  };

  explicit V3ProviderEngine(Setup setup);
  V3ProviderEngine(const V3ProviderEngine&) = delete;
  V3ProviderEngine& operator=(const V3ProviderEngine&) = delete;

  // Called once the engine appended entries to the store's change log, after the store lock is
  // released. Set by the owner before the engine is used.
  std::function<void()> onWorkingSetChanged;
  // Wipes the local store when a provider request asks for it; may throw.
  std::function<void()> resetLocalStore;

  const Configuration& configuration() const { return configuration_; }
  Date now() const { return clock_.now(); }

  // True while the agent is known to be too old for V3: writes are refused.
  bool isReadOnly() const;
  // True while the last failure said the pairing must be made again.
  bool needsRepair() const;
  bool hasShutDown() const;
  // The agent's limits from the last hello; the defaults before one.
  V3Limits limits() const;

  // Marks the engine shut down and closes a store that holds a connection. Safe to call twice.
  void shutDown();

  // Learns the agent's roots, limits, index state and a first change anchor. Unforced, it sends
  // nothing when the store already holds roots and an anchor. Otherwise it sends hello through
  // network(); after an answer it takes the agent's limits and index state and clears isReadOnly
  // and needsRepair, then stores the roots, starts the store's change feed at the hello's anchor
  // when it has none, and logs what a switch into or out of the one-root presentation moved. With
  // two roots or more it also fetches root folder records the store lacks. Returns the number of
  // change-log entries appended. A failed hello changes nothing but the remembered failure flags.
  std::int64_t ensureHello(bool force, std::stop_token stop = {});
  // The single stored root's folder, shown as the top of the view; nothing with none or several.
  std::optional<ItemID> flattenedRootID();
  // The stored roots; empty when none are stored or they cannot be read.
  std::vector<V3Root> currentRoots();
  // One page of a container for the host. The page size is clamped to 1...1000. Pages come from
  // the store while it holds the folder's listing; a folder never listed, or whose stored children
  // ran out while its listing is partial, is listed from the agent (one page of
  // min(listMax, listPageLimit) records, whatever the host's page size) and written to the store
  // first. A remote token of a listing that has since restarted or finished starts a new listing;
  // a cursor the agent no longer takes, or a page the store finds stale, restarts the listing
  // once. A folder the agent no longer has leaves the store: V3EngineError::noSuchItem. The top
  // level is the single root's folder, or one final page of the root folders. The working set
  // never shows the single root's own folder. Failures reaching the agent come as needsRepair,
  // originTooOld or serverUnreachable; store failures pass unchanged.
  V3EnumerationPage enumerate(const V3EngineContainer& container, const V3PageToken& page, std::int64_t pageSize,
                              std::stop_token stop = {});
  // The stored item, or the agent's record of it (stored first, with its ancestors). Throws
  // V3EngineError::noSuchItem when neither has it, and also while the agent cannot be reached.
  ProviderLocalItem item(const ItemID& itemID, std::stop_token stop = {});

  // The store's present change-log position.
  V3ProviderSyncAnchor currentAnchor();
  // The anchor in `data`, or the store's legacy snapshot anchor when `data` is exactly its bytes.
  std::optional<V3ProviderSyncAnchor> resolveAnchor(ByteView data);
  // What changed after the anchor, read from the store alone in one hold of its lock: at most
  // max(1, batchSize) log entries folded per item (its last entry decides; an update of an item
  // the store no longer holds counts as a deletion). With one root, updates of its own folder are
  // left out (the host shows it as the top container) but a deletion in the run is reported. The
  // batch's anchor is the run's last entry, or the given anchor for an empty run. Throws
  // V3EngineError(syncAnchorExpired) for no anchor, one past the log's end, one below
  // anchorsExpireBelow, or one the log no longer reaches back to; other store failures unchanged.
  V3ChangeBatch enumerateChanges(const std::optional<V3ProviderSyncAnchor>& from, std::int64_t batchSize);
  V3ChangeBatch enumerateChanges(ByteView fromAnchorData, std::int64_t batchSize);

  // The agent's index state from the last hello.
  std::optional<V3IndexStatus> originIndex() const;
  // Sync anchors below this change sequence are refused as expired: set when the one-root
  // presentation changed on a store that cannot log the moved items.
  std::optional<std::int64_t> anchorsExpireBelow() const;

  // The governor's wait for memory headroom, for the host's own large reads; takes no lock or gate.
  void waitForContentHeadroom(std::stop_token stop = {}) const { governor_.waitForHeadroom(std::move(stop)); }

  // Runs body(store) under the store lock and returns what it returns.
  template <class Body>
  auto withStore(Body&& body) -> std::invoke_result_t<Body&, ProviderLocalIndex&>;

  // Runs one read request, operation(stop), under the rules above. The memory wait's failure
  // passes on at once (no gate taken, nothing remembered); so does a stop that comes while waiting
  // for the gate (URLError(cancelled)). Otherwise the gate is released before a failure is noted
  // and passed on unchanged; V3TransportError(timedOut) when the limit passed first.
  template <class Operation>
  auto network(Operation&& operation, std::stop_token stop = {}) -> std::invoke_result_t<Operation&, std::stop_token>;
  // Runs one write request, operation(stop): the same without the gate, under mutationTimeout.
  template <class Operation>
  auto contentWindow(Operation&& operation, std::stop_token stop = {})
      -> std::invoke_result_t<Operation&, std::stop_token>;

  const V3Client& client() const { return client_; }

  // Whether a failure says the agent cannot be reached now: a transport time-out, no route, a
  // status above 499, a failed connection (URLError other than cancelled) or a failed fallback
  // over the agent's addresses. Errors the agent or the client raised, store errors and
  // cancellations say nothing of the kind.
  static bool isUnreachable(const std::exception_ptr& failure);
  // True for URLError(cancelled), and for any failure once `stop` was requested.
  static bool isCancellation(const std::exception_ptr& failure, const std::stop_token& stop = {});
  // "v3 error " + the code's wire text for a V3Error; otherwise the error's own text.
  static std::string describe(const std::exception_ptr& failure);

 private:
  // Runs body() under stateLock.
  template <class Body>
  auto withState(Body&& body) const -> std::invoke_result_t<Body&>;

  // Remembers what a failed request tells about the agent (needsRepair, originTooOld).
  void noteFailure(const std::exception_ptr& failure);
  // Logs the items a switch of the presentation between `from` and `to` moved in the host's view;
  // on a store without local edits it expires every anchor handed out instead. Runs inside
  // withStore().
  std::int64_t reportFlatteningChange(const std::vector<V3Root>& from, const std::vector<V3Root>& to,
                                      ProviderLocalIndex& store);
  // Loads the root folder records the store lacks; the number of entries appended.
  std::int64_t fetchMissingRootRecords(std::stop_token stop);

  V3EnumerationPage folderPage(const ItemID& folderID, const V3PageToken& token, std::int64_t size,
                               std::stop_token stop);
  V3EnumerationPage rootsPage(std::stop_token stop);
  V3EnumerationPage workingSetPage(const V3PageToken& token, std::int64_t size);
  V3EnumerationPage startListing(const ItemID& folderID, std::stop_token stop);
  V3EnumerationPage remotePage(const ItemID& folderID, const std::optional<V3Cursor>& cursor, std::int64_t generation,
                               int restartsLeft, std::stop_token stop);
  // Rethrows `failure` as the host should see it: the pairing and old-agent transport failures
  // as the engine's, unreachability as serverUnreachable, anything else unchanged.
  [[noreturn]] static void throwForHost(const std::exception_ptr& failure);
  // Calls onWorkingSetChanged when `appended` entries were logged. Never under a lock.
  void reportAppended(std::int64_t appended) const;

  // The stored roots; nothing when none are stored or they cannot be read.
  static std::optional<std::vector<V3Root>> readRoots(const ProviderLocalIndex& store);
  // Whether the store holds the item; an item that cannot be read counts as not held.
  static bool holdsItem(const ProviderLocalIndex& store, const ItemID& itemID);

  // Debug builds: stops the process when this thread holds either lock.
  void checkNoLockHeld() const;

  const std::shared_ptr<ProviderLocalIndex> store_;
  const V3Client client_;
  const V3MemoryGovernor governor_;
  const Configuration configuration_;
  const std::shared_ptr<V3ProviderRequestInbox> inbox_;
  const std::shared_ptr<V3ProviderStatusSink> statusSink_;
  const std::function<std::optional<std::string>()> routeKind_;
  const Clock& clock_;
  const std::optional<std::filesystem::path> contentCacheDirectory_;
  const std::shared_ptr<V3OfflineMutationQueue> offlineQueue_;
  const std::shared_ptr<V3ConflictRecording> conflicts_;

  V3SerialGate gate_;
  std::recursive_mutex storeLock_;
  mutable std::mutex stateLock_;
  // Which thread holds each lock, for the debug checks; written only by the holder.
  std::atomic<std::thread::id> storeHolder_{};
  mutable std::atomic<std::thread::id> stateHolder_{};

  // Guarded by stateLock_.
  bool isShutDown_ = false;
  bool needsRepair_ = false;
  bool originTooOld_ = false;
  std::optional<V3IndexStatus> originIndex_;
  V3Limits limits_;
  std::optional<std::int64_t> anchorsExpireBelow_;
};

template <class Body>
auto V3ProviderEngine::withStore(Body&& body) -> std::invoke_result_t<Body&, ProviderLocalIndex&> {
#ifndef NDEBUG
  KESTROVA_PRECONDITION(stateHolder_.load() != std::this_thread::get_id(), "the store lock is taken inside the state lock");
#endif
  std::lock_guard lock(storeLock_);
  const std::thread::id outerHolder = storeHolder_.exchange(std::this_thread::get_id());
  struct Restore {
    std::atomic<std::thread::id>& holder;
    std::thread::id previous;
    ~Restore() { holder.store(previous); }
  } restore{storeHolder_, outerHolder};
  return body(*store_);
}

template <class Body>
auto V3ProviderEngine::withState(Body&& body) const -> std::invoke_result_t<Body&> {
  std::lock_guard lock(stateLock_);
  stateHolder_.store(std::this_thread::get_id());
  struct Restore {
    std::atomic<std::thread::id>& holder;
    ~Restore() { holder.store(std::thread::id()); }
  } restore{stateHolder_};
  return body();
}

template <class Operation>
auto V3ProviderEngine::network(Operation&& operation, std::stop_token stop)
    -> std::invoke_result_t<Operation&, std::stop_token> {
  checkNoLockHeld();
  governor_.waitForHeadroom(stop);
  std::exception_ptr failure;
  {
    V3SerialGate::Hold hold(gate_, stop);
    try {
      return withV3Timeout(configuration_.networkTimeout, operation, clock_, stop);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  noteFailure(failure);
  std::rethrow_exception(failure);
}

template <class Operation>
auto V3ProviderEngine::contentWindow(Operation&& operation, std::stop_token stop)
    -> std::invoke_result_t<Operation&, std::stop_token> {
  checkNoLockHeld();
  governor_.waitForHeadroom(stop);
  try {
    return withV3Timeout(configuration_.mutationTimeout, operation, clock_, stop);
  } catch (...) {
    noteFailure(std::current_exception());
    throw;
  }
}

}  // namespace kestrova
