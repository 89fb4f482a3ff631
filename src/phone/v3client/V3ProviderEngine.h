#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <unordered_map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "phone/store/ProviderLocalIndex.h"
#include "phone/store/ProviderLocalIndexCounting.h"
#include "phone/store/ProviderRequest.h"
#include "phone/store/ProviderStatus.h"
#include "phone/store/V3ProviderRequestInbox.h"
#include "phone/store/V3ProviderStatusSink.h"
#include "core/v3/V3IndexStatus.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3Root.h"
#include "phone/v3client/V3ChangeBatch.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3ConflictRecording.h"
#include "phone/v3client/V3EngineContainer.h"
#include "phone/v3client/V3ItemMutationTransport.h"
#include "phone/v3client/V3MemoryGovernor.h"
#include "phone/v3client/V3MutationOutcome.h"
#include "phone/v3client/V3OfflineMutationQueue.h"
#include "phone/v3client/V3OfflineReplayResult.h"
#include "phone/v3client/V3ProviderSyncAnchor.h"
#include "phone/v3client/V3PullOutcome.h"
#include "phone/v3client/V3SerialGate.h"
#include "phone/v3client/V3TimeLimit.h"
#include "phone/v3client/V3UploadSessionStoring.h"
#include "phone/v3client/V3UploadSource.h"
#include "core/v3/V3NameProblem.h"
#include "core/v3/V3UploadStartRequest.h"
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
    // Sends moves and deletes; the engine refuses both without one.
    std::shared_ptr<V3ItemMutationTransport> itemMutations;
    // Remembers upload sessions so an upload can resume; empty means one in memory.
    std::shared_ptr<V3UploadSessionStoring> uploadSessions;
  };

  // (bytes the agent holds, total bytes) of an upload; called on the uploading thread.
  using UploadProgress = std::function<void(std::int64_t done, std::int64_t total)>;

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

  // Marks the engine shut down, asks a running pull to stop and waits for it to end, then closes a
  // store that holds a connection. Safe to call twice; never from onWorkingSetChanged or the
  // status sink (they run inside the pull it waits for).
  void shutDown();

  // Brings the store up to date with the agent: hello when the store lacks roots or an anchor,
  // the change feed in at most maximumBatchesPerPull batches, revalidation, a second run of the
  // feed and a confirmation of unconfirmed children after folders were listed again, and after a
  // feed reset the confirmation of orphans; then signals onWorkingSetChanged when entries were
  // logged and writes status() to the sink. One pull runs at a time: a caller that comes while
  // one runs waits for it and gets its outcome. Without `force`, a call less than pullInterval
  // seconds (on the monotonic clock) after the last pull ended is skipped; a shut-down engine
  // skips always. Never throws: a stage's failure ends the pull as failed (describe() of it).
  // The pull runs on its own thread; a caller that gives up waiting does not stop it.
  V3PullOutcome pull(bool force);

  // Carries out the requests waiting in the inbox, one after another (the store serves as the
  // inbox's ledger when it can), and returns the change-log entries they appended. Handled requests
  // join completedRequestIDs (the newest completedRequestHistory, each once, newest last); a failed
  // request or drain becomes lastPullError. Signals onWorkingSetChanged once when entries were
  // appended and publishes the status unless the drain found nothing at all. Nothing without an
  // inbox. Never throws.
  std::int64_t processRequests();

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

  // The engine's health for the status file. Never throws: the counts are the store's own when it
  // offers them, otherwise a walk of the working set reused for countRefreshInterval seconds
  // (measured on the monotonic clock); a count or anchor that cannot be read is left out.
  ProviderStatus status();
  // The host's record of which items have their contents on the phone; an empty list does nothing.
  // Store failures pass unchanged.
  void setMaterialized(const std::vector<ItemID>& itemIDs, bool materialized);
  void updateLocalState(const ItemID& itemID, SyncState syncState, const std::optional<std::string>& cachedContentPath);
  // Sync anchors below this change sequence are refused as expired: set when the one-root
  // presentation changed on a store that cannot log the moved items.
  std::optional<std::int64_t> anchorsExpireBelow() const;

  // Passes that settle what the change feed alone leaves in doubt by asking the agent directly.
  // Each sends its requests through network(), never holds a lock across one, returns the number
  // of change-log entries it appended and leaves signalling them (onWorkingSetChanged) to its
  // caller. Network and store failures end a pass and pass on unchanged; what its finished store
  // calls wrote stays written.
  struct Revalidation {
    std::int64_t appended = 0;
    std::vector<ItemID> relisted;  // folders listed again, in the order they were listed
  };
  // Sends the stored versions of folders marked for revalidation (each folder once a pass, in
  // batches of min(revalidateMax, 1000)), confirms the folders the agent no longer has and lists
  // again, in full, the changed ones that were not reported missing.
  Revalidation revalidatePass(std::stop_token stop = {});
  // Reads the folder's whole listing into the store under a new listing generation. A refused
  // cursor restarts the listing once; a folder the agent does not have (notFound, notAFolder) is
  // confirmed instead; a listing overtaken by a newer one (staleListing) ends quietly.
  std::int64_t relistFolder(const ItemID& folderID, std::stop_token stop = {});
  // Asks the agent about the items and their ancestors: records it has are stored, items asked
  // about that it reports missing are removed; deferred ones are left alone. Nothing is sent for
  // an empty list.
  std::int64_t confirm(const std::vector<ItemID>& itemIDs, std::stop_token stop = {});
  // Confirms the children of a complete folder that its last listing did not bring, 200 at a time,
  // each asked about once.
  std::int64_t confirmUnconfirmedChildren(const ItemID& folderID, std::stop_token stop = {});
  // Confirms every working-set item whose parent has no listing in the store (root folders and
  // items without a parent excepted), walking the working set 200 entries at a time.
  std::int64_t confirmOrphans(std::stop_token stop = {});

  // Writes. A create needs the agent and is never queued; replace, move and delete hand the change
  // to the offline queue (when there is one) if the agent cannot be reached, and apply it locally.
  // Local refusals (too old an agent, unknown item, wrong kind, root item, refused name) come
  // before any memory wait or request. Contents are read from files by position and cached by
  // copying files, never held whole in memory.

  // The problem the parent's root finds with `name`; nothing when the parent's root is unknown (a
  // parent the store does not hold and that is no root item: the agent decides).
  std::optional<V3NameProblem> nameProblem(const std::string& name, V3ItemKind kind, const ItemID& parentID);
  // Creates an item from bytes (a file with no bytes is created empty; a folder or package never
  // carries contents) and returns it as stored from the agent's answer. Contents up to the agent's
  // inline limit travel in the create request, larger ones as a resumable upload keyed
  // "create:" + parent + "/" + name. Throws V3EngineError(originTooOld) when read-only,
  // V3Error(nameInvalid, detail the problem) for a refused name, the request's or the store's
  // failure, and V3EngineError::noSuchItem when the store then lacks the new item.
  ProviderLocalItem create(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                           const std::optional<Bytes>& contents, std::stop_token stop = {});
  // The same from a local file (none: an empty file), reporting upload progress; the file is then
  // copied to the content cache and the item marked materialized.
  ProviderLocalItem create(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                           const std::optional<std::filesystem::path>& contentsOf, const UploadProgress& progress,
                           std::stop_token stop = {});

  // New contents for a file, uploaded under the key "replace:" + item ID with the stored version
  // as the base, then cached as materialized. A folder or package is V3EngineError::noSuchItem.
  // Offline: queued with the base version, contents cached as pendingUpload. A conflict marks the
  // item conflicted, records "save" and throws.
  V3MutationOutcome replaceContents(const ItemID& itemID, const std::filesystem::path& with,
                                    const UploadProgress& progress = {}, std::stop_token stop = {});
  // Moves or renames an item. Nothing is sent when parent and name are exactly the stored ones (a
  // change of letter case alone is sent). A root item is V3Error(conflict, detail "rootItem"), a
  // refused name V3Error(nameInvalid). Offline: queued and recorded as a local edit in
  // pendingUpload. A conflict marks the item conflicted, records "modify" and throws.
  V3MutationOutcome move(const ItemID& itemID, const ItemID& toParent, const std::string& name,
                         std::stop_token stop = {});
  // Deletes an item; one the agent no longer has is removed locally and counts as applied. A root
  // item is V3Error(conflict, detail "rootItem"). Offline: queued and removed locally. A conflict
  // is thrown and recorded nowhere.
  V3MutationOutcome deleteItem(const ItemID& itemID, std::stop_token stop = {});

  // Applies the agent's answer to a mutation of the phone's (replacing a provisional item) and
  // signals onWorkingSetChanged when entries were logged. Store failures pass unchanged.
  void applyMutationEffect(const V3MutationEffect& effect, const std::optional<ItemID>& replacing);
  // The content version a change of the record is based on: its hash, else for a file the weak
  // tag of size and modification seconds, else nothing.
  static std::optional<std::string> baseVersion(const V3ItemRecord& record);

  // Re-sends the offline queue's changes in order, resolving provisional IDs of creates replayed
  // before. Unreachable or transient failures stay queued (recordFailedAttempt) until the
  // maximumReplayAttempts-th failure; an unreachable agent ends the replay. Other failures drop
  // the change: removed, the item marked conflicted, a conflict "offline:" + operation ID recorded.
  // A failure that says the pairing or the app must be repaired, or the agent is too old, ends the
  // replay and keeps the whole queue untouched. A cancellation ends it leaving that change alone.
  // Nothing without a queue, while it cannot replay, or while read-only. Never throws.
  V3OfflineReplayResult replayOfflineMutations(std::stop_token stop = {});
  // processRequests, then replayOfflineMutations, then an unforced pull; all three always run.
  void refreshInBackground(std::stop_token stop = {});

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
  // status above 499, a failed connection (URLError other than cancelled), or any transport
  // failure of the endpoint fallback (its own errors, a broken or refused connection, a mutation
  // or download status above 499). Errors the agent or the client raised, store errors and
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

  // The stages of one pull; stop is requested by shutDown().
  V3PullOutcome runPull(std::stop_token stop);
  struct FeedProgress {
    std::int64_t appended = 0;
    bool reset = false;
  };
  // Applies the agent's change feed from the store's anchor, batch by batch.
  FeedProgress pullChanges(std::stop_token stop);
  // Stores the parents a batch moves or changes held items into that the store has never seen;
  // any failure counts as nothing stored.
  std::int64_t prefetchNewParents(const V3ChangesResponse& batch, std::stop_token stop);
  // Carries out one provider request; the entries it appended. Throws what stopped it.
  std::int64_t handle(const ProviderRequest& request);

  // Writes status() to the sink, if any; its failure is ignored.
  void publishStatus();

  // Writes an items answer: its records parents first, then removes the asked-about items it
  // reports missing. Runs inside withStore(); the number of entries appended.
  static std::int64_t storeConfirmation(ProviderLocalIndex& store, const V3ItemsResponse& answer,
                                        const std::vector<ItemID>& asked);
  // The store's own counts, or the cached walk while it is fresh, or a new walk.
  ProviderStoreCounts currentCounts();
  // Items of the working set, and folders among them whose listing was begun; a page that cannot
  // be read ends the walk with what was counted so far. Runs inside withStore().
  static ProviderStoreCounts walkCounts(const ProviderLocalIndex& store);

  // Uploads.
  V3MutationEffect upload(const V3UploadStartRequest& request, const V3UploadSource& source, const std::string& key,
                          const UploadProgress& progress, std::stop_token stop);
  V3MutationEffect transfer(V3UploadSessionState& state, bool restart, const V3UploadSource& source,
                            const UploadProgress& progress, std::stop_token stop);

  // Creates.
  V3MutationEffect sendCreate(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                              const V3UploadSource* source, const UploadProgress& progress, std::stop_token stop);
  ProviderLocalItem createdItem(const V3MutationEffect& effect);
  // Copies `from` to "contents/<item>.bin" in the cache and records it with `syncState`; without a
  // cache folder, or for an ID unsafe as a file name, only the state is set (failures ignored).
  void cacheContents(const ItemID& itemID, const std::filesystem::path& from, SyncState syncState);

  // Replace, move and delete.
  ProviderLocalItem storedItemForWrite(const ItemID& itemID);
  std::optional<ProviderLocalItem> readItem(const ItemID& itemID);
  std::optional<ProviderLocalItem> sendMove(const ItemID& itemID, const ItemID& toParent, const std::string& name,
                                            std::stop_token stop);
  void sendDelete(const ItemID& itemID, std::stop_token stop);
  void removeLocally(const ItemID& itemID);
  ProviderLocalItem recordLocalEdit(const V3ItemRecord& edited, const ProviderLocalItem& of, SyncState syncState);
  // Marks the stored item conflicted, keeping its cached copy, and returns it as it was read: nothing
  // when it is not stored or cannot be read. Store failures are swallowed, as the conflict is still
  // reported.
  std::optional<ProviderLocalItem> markConflicted(const ItemID& itemID);
  // Marks the item conflicted (keeping its cached copy) and hands the conflict to the sink.
  void recordConflict(const ItemID& itemID, const std::string& operation,
                      const std::optional<std::string>& baseContentHash, const std::exception_ptr& failure);
  V3ItemMutationTransport& itemMutations() const;

  // Offline replay.
  void replay(const V3OfflineMutation& mutation, std::unordered_map<ItemID, ItemID>& provisional, std::stop_token stop);
  void replayCreate(const V3OfflineMutation& mutation, std::unordered_map<ItemID, ItemID>& provisional, std::stop_token stop);
  void dropChange(const V3OfflineMutation& mutation, const std::unordered_map<ItemID, ItemID>& provisional,
                  const std::exception_ptr& failure);

  // Debug builds: stops the process when this thread holds either lock.
  void checkNoLockHeld() const;
  // A request only notices a stop while it waits, so long operations check between their steps too.
  static void throwIfStopped(const std::stop_token& stop);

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
  const std::shared_ptr<V3ItemMutationTransport> itemMutations_;
  const std::shared_ptr<V3UploadSessionStoring> uploadSessions_;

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
  std::optional<Date> lastPullAt_;
  std::optional<std::string> lastPullError_;
  std::vector<Uuid> completedRequestIDs_;
  struct CachedCounts {
    ProviderStoreCounts value;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<CachedCounts> cachedCounts_;
  // When the last pull ended, on the monotonic clock: a wall clock set back must not stop pulls.
  std::optional<std::chrono::steady_clock::time_point> lastPullEnded_;
  std::stop_source pullStop_;
  // The running pull; declared last so that destroying the engine waits for it first.
  std::optional<std::shared_future<V3PullOutcome>> pullTask_;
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
