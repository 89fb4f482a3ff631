/*
 * Surrounds a real V3ProviderEngine with doubles that tests can steer and read back. A request
 * goes from the engine to a recording transport, then to `intercept` if set, and to the loopback
 * when that gives no answer. Moves and deletes bypass this path and change the shared agent index
 * directly, while offline edits and conflicts land in recorders. Tests set hooks and flags on the
 * doubles, call makeEngine(), drive the engine and compare the logs. The engine holds pointers and
 * callbacks into the fixture, so it must be destroyed first.
 */
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryAgentItemIndex.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "phone/v3client/V3ItemMutationTransport.h"
#include "phone/v3client/V3MemoryUploadSessionStore.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"
#include "ObservedProviderStore.h"
#include "support/TemporaryFolder.h"
#include "V3ClientTestSupport.h"

namespace kestrova::v3clienttest {

// The host's offline queue as a list in memory, logging every call ("remove op1", ...).
class RecordingQueue final : public V3OfflineMutationQueue {
 public:
  bool replayAllowed = true;
  bool failPending = false;
  std::vector<V3OfflineMutation> queued;
  std::vector<std::string> calls;
  // Runs before an enqueue touches `calls` or `queued`, so an enqueue that fails leaves no trace
  // in either.
  std::function<void()> failEnqueue;  // throws when set

  bool canReplay() const override { return replayAllowed; }
  void enqueueReplace(const ItemID& itemID, const std::filesystem::path& contents,
                      const std::optional<std::string>& baseContentHash) override {
    if (failEnqueue) failEnqueue();
    calls.push_back("enqueueReplace " + itemID.rawValue());
    queued.push_back({.operationID = "op" + std::to_string(queued.size() + 1),
                      .kind = V3OfflineMutationKind::modify,
                      .itemID = itemID,
                      .payloadURL = contents,
                      .baseContentHash = baseContentHash});
  }
  void enqueueMove(const ItemID& itemID, const ItemID& newParentID, const std::string& newName) override {
    if (failEnqueue) failEnqueue();
    calls.push_back("enqueueMove " + itemID.rawValue());
    queued.push_back({.operationID = "op" + std::to_string(queued.size() + 1),
                      .kind = V3OfflineMutationKind::move,
                      .itemID = itemID,
                      .parentID = newParentID,
                      .name = newName});
  }
  void enqueueDelete(const ItemID& itemID) override {
    if (failEnqueue) failEnqueue();
    calls.push_back("enqueueDelete " + itemID.rawValue());
    queued.push_back({.operationID = "op" + std::to_string(queued.size() + 1),
                      .kind = V3OfflineMutationKind::remove,
                      .itemID = itemID});
  }
  std::vector<V3OfflineMutation> pending() override {
    // Logged before the failure below, so a read that throws still shows up in the log.
    calls.push_back("pending");
    if (failPending) throw std::runtime_error("queue unreadable");
    return queued;
  }
  void recordFailedAttempt(const std::string& operationID, const std::exception_ptr&) override {
    calls.push_back("recordFailedAttempt " + operationID);
    // An ID that matches nothing in the queue changes no counter, though the call is still logged.
    // The mutation stays queued after a failure; taking it out needs remove().
    for (auto& mutation : queued) {
      if (mutation.operationID == operationID) ++mutation.attempts;
    }
  }
  void remove(const std::string& operationID) override {
    calls.push_back("remove " + operationID);
    std::erase_if(queued, [&](const V3OfflineMutation& mutation) { return mutation.operationID == operationID; });
  }
};

class RecordingConflicts final : public V3ConflictRecording {
 public:
  void record(const V3MutationConflict& conflict) noexcept override {
    std::lock_guard lock(lock_);
    recorded_.push_back(conflict);
  }
  // Returns a copy made under the lock, so the caller can go through it while new conflicts
  // arrive.
  std::vector<V3MutationConflict> recorded() const {
    std::lock_guard lock(lock_);
    return recorded_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<V3MutationConflict> recorded_;
};

// Moves and deletes applied straight to the agent's index, as the mutation routes do; `failure`
// (when set) throws in place of the agent's answer, `withoutEffect` drops the effect.
class IndexItemMutations final : public V3ItemMutationTransport {
 public:
  explicit IndexItemMutations(std::shared_ptr<InMemoryAgentItemIndex> index) : index_(std::move(index)) {}

  std::function<void()> failure;
  // Suppresses just the returned value: the index has already been changed when nullopt goes back.
  bool withoutEffect = false;
  std::vector<std::string> calls;

  std::optional<V3MutationEffect> move(const ItemID& itemID, const ItemID& toParent, const std::string& name) override {
    calls.push_back("move " + itemID.rawValue() + " " + toParent.rawValue() + " " + name);
    // The request is in `calls` by now, but the index is still untouched if `failure` throws. A
    // `failure` that returns normally lets the move go ahead.
    if (failure) failure();
    auto effect = doublestest::moved(*index_, itemID, toParent, name);
    return withoutEffect ? std::nullopt : std::optional(effect);
  }
  std::optional<V3MutationEffect> deleteItem(const ItemID& itemID) override {
    calls.push_back("delete " + itemID.rawValue());
    if (failure) failure();
    auto effect = doublestest::deleted(*index_, itemID);
    return withoutEffect ? std::nullopt : std::optional(effect);
  }

 private:
  std::shared_ptr<InMemoryAgentItemIndex> index_;
};

// An engine on a fake clock over the loopback transport (real staging and hash check), with an
// SQLite store that records local edits, a content cache, an offline queue, a conflict sink and
// moves and deletes applied to the same index. `intercept` may answer a request in place of the
// loopback (nothing: the loopback answers).
struct EngineWrites : ::testing::Test {
  // Declared first because the loopback, `mutations` and `root` are initialised from it, in
  // declaration order. Both doubles share this one index, so a move made through `mutations`
  // changes the index the loopback was given.
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<V3LoopbackTransport> loopback = std::make_shared<V3LoopbackTransport>(index);
  std::function<std::optional<Bytes>(V3Route, ByteView)> intercept;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>(
      [this](V3Route route, ByteView body, std::stop_token stop) {
        // Looked up at the time of the request, so a test can set or replace `intercept` after the
        // engine exists. A request answered here never reaches the loopback, so nothing is staged
        // there.
        if (intercept) {
          if (auto answer = intercept(route, body)) return *answer;
        }
        return loopback->exchange(route, body, std::move(stop));
      });
  FakeClock clock;
  kestrova::testing::TemporaryFolder folder;
  std::shared_ptr<ObservedProviderStore> store = std::make_shared<ObservedProviderStore>();
  std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();
  std::shared_ptr<RecordingConflicts> conflicts = std::make_shared<RecordingConflicts>();
  std::shared_ptr<IndexItemMutations> mutations = std::make_shared<IndexItemMutations>(index);
  std::shared_ptr<V3MemoryUploadSessionStore> sessions = std::make_shared<V3MemoryUploadSessionStore>();
  ItemID root = index->rootItemIDs().front();
  int workingSetSignals = 0;

  std::filesystem::path cache() const { return folder / "cache"; }

  // Engines made from one fixture share its queue, upload sessions and cache directory, so a
  // second one starts from what the first left there. `over` replaces the SQLite store; withQueue
  // = false leaves the engine's offline queue unset.
  std::unique_ptr<V3ProviderEngine> makeEngine(std::shared_ptr<ProviderLocalIndex> over = nullptr, bool withQueue = true) {
    V3ProviderEngine::Setup setup;
    setup.store = over ? std::move(over) : store;
    setup.client = V3Client(transport, "ios-test");
    setup.clock = &clock;
    setup.contentCacheDirectory = cache();
    if (withQueue) setup.offlineQueue = queue;
    setup.conflicts = conflicts;
    setup.itemMutations = mutations;
    setup.uploadSessions = sessions;
    auto engine = std::make_unique<V3ProviderEngine>(std::move(setup));
    // Installed before ensureHello(), so a signal raised during that call counts too.
    engine->onWorkingSetChanged = [this] { ++workingSetSignals; };
    engine->ensureHello(true);
    return engine;
  }

  // Lists the folder through the engine, so the store holds its children.
  static void listAll(V3ProviderEngine& engine, const ItemID& folderID) {
    // The token of one page fetches the next; a page without one ends the loop, so a folder that
    // fits one page takes a single call.
    V3PageToken token = V3PageToken::first();
    while (true) {
      auto page = engine.enumerate(V3EngineContainer::folder(folderID), token, 1000);
      if (!page.nextPage) return;
      token = *page.nextPage;
    }
  }

  static Bytes patterned(std::size_t size, std::uint8_t seed = 1) {
    Bytes bytes(size);
    // With seed 1 the bytes run 1, 32, 63 and so on; index 9 gives 280, which the mask wraps to
    // 24. The pattern repeats after 256 bytes, and two different seeds differ at every position,
    // so files of equal size can have different contents.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
    return bytes;
  }

  std::filesystem::path writeFile(const std::string& name, const Bytes& bytes) const {
    const auto path = folder / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the path is returned. An existing file of that name is truncated first.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static Bytes readFile(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
  }

  // The bytes the agent's index holds for a file: the loopback keeps no contents, so tests check
  // what was committed through the requests sent.
  std::vector<V3UploadChunkRequest> chunksSent() const {
    return transport->requests<V3UploadChunkRequest>(V3Route::uploadChunk);
  }
  std::size_t sent(V3Route route) const {
    const auto routes = transport->routes();
    return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), route));
  }

  // Makes a hook for `failEnqueue` or `failure`. It keeps the exception_ptr, so the same failure
  // is thrown on each call until the test clears the hook.
  static std::function<void()> throws(const std::exception_ptr& failure) {
    return [failure] { std::rethrow_exception(failure); };
  }
  template <class Error>
  static std::exception_ptr error(Error value) {
    return std::make_exception_ptr(std::move(value));
  }
  static std::exception_ptr unreachable() {
    return std::make_exception_ptr(V3TransportError(V3TransportError::Case::timedOut));
  }
};

}  // namespace kestrova::v3clienttest
