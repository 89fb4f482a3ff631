// The V3 client over the keep-alive transport against the agent's own executable: a phone paired
// from a fresh invitation, its requests sealed, signed and sent over the agent's pinned HTTPS
// listener on kept-alive connections, the answers verified and opened.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "phone/connectivity/ManualNetworkPathSource.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace v3_keep_alive_transport_with_agent_test {

namespace fs = std::filesystem;

// At the 1000 items a page that listAll asks for, 2500 children take three pages (1000, 1000,
// 500), so a full listing has to follow a cursor twice.
constexpr int kFolderChildren = 2500;

// The network executor, keeping the last request and body it sent so a test can send them again.
class ReplayableExecutor final : public V3HTTPExecutor {
 public:
  explicit ReplayableExecutor(DirectLanKeepAlivePool& pool) : network_(pool) {}

  // Keeps a copy of the request for sendLastAgain, then forwards it unchanged to the network
  // executor.
  V3HTTPResponse execute(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                         const DirectLanServerTrustPolicy& trust, std::stop_token stop) override {
    {
      // The lock covers the copy alone and is released before the network call, so one request
      // doesn't wait for another's exchange to finish.
      std::lock_guard guard(lock_);
      // The body arrives as a view of the caller's memory, so its bytes are copied; the view could
      // not be relied on once execute returns.
      last_ = Last{request, Bytes(body.begin(), body.end()), keepAlive, trust};
    }
    return network_.execute(request, body, keepAlive, trust, std::move(stop));
  }

  bool pipelines(const DirectLanURLRequest& request, const DirectLanServerTrustPolicy& trust) const override {
    return network_.pipelines(request, trust);
  }
  // Requests that go out through here are not recorded: sendLastAgain repeats the last one that
  // went through execute.
  std::unique_ptr<InFlight> start(const DirectLanURLRequest& request, ByteView body, bool keepAlive,
                                  const DirectLanServerTrustPolicy& trust, InFlight* behind,
                                  std::stop_token stop) override {
    return network_.start(request, body, keepAlive, trust, behind, std::move(stop));
  }

  // Needs an earlier execute, since otherwise last_ still holds its default values. It calls
  // network_ directly because going through execute would lock the same non-recursive mutex again
  // and overwrite last_. The lock is held during the exchange because the arguments refer to the
  // fields of last_.
  V3HTTPResponse sendLastAgain() {
    std::lock_guard guard(lock_);
    return network_.execute(last_.request, last_.body, last_.keepAlive, last_.trust, {});
  }

 private:
  struct Last {
    DirectLanURLRequest request;
    Bytes body;
    bool keepAlive = false;
    DirectLanServerTrustPolicy trust;
  };
  V3NetworkHTTPExecutor network_;
  std::mutex lock_;
  Last last_;
};

// The agent and the paired phone are shared by the whole suite, while the pool, route manager,
// executor, transport and client are new for each test. Diagnostics therefore start afresh with
// each transport, but files that a test adds to the served folder are still there for the tests
// that run after it.
class V3OverRunningAgentTest : public ::testing::Test {
 protected:
  // One agent for the suite: starting it and indexing the folder is the slow part.
  static void SetUpTestSuite() {
    // Fills Served/big with f0000.txt to f2499.txt, each holding its own name as contents. The
    // zero padding keeps the names the same length, so index 42 gives f0042.txt.
    agent_ = new testing::RunningAgent([](const testing::TemporaryFolder& home) {
      for (int index = 0; index < kFolderChildren; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.txt", index);
        home.write(fs::path("Served") / "big" / name, name);
      }
      return std::vector<std::string>{};
    });
    // If the agent isn't ready, phone_ stays null. SetUp checks the agent first, and its fatal
    // assertion returns before the phone is touched.
    if (agent_->ready()) phone_ = new testing::PairedPhone(*agent_);
  }
  static void TearDownTestSuite() {
    // The phone goes first because it was built from the agent.
    delete phone_;
    delete agent_;
    // SetUpTestSuite assigns phone_ only when the agent is ready, so clearing it here keeps a
    // repeated run from finding a dangling pointer.
    phone_ = nullptr;
    agent_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(agent_->ready()) << agent_->problem();
    ASSERT_TRUE(phone_->paired()) << phone_->problem();
    path_.set(true, "wifi-1", false, false);
    // The route cache is new, so no route carries over from an earlier test, and the callback
    // answers true whatever it is given.
    manager_ = std::make_unique<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                    [](const std::string&, double, std::stop_token) { return true; });
    executor_ = std::make_shared<ReplayableExecutor>(*pool_);
    // The planner gets a single LAN candidate, the endpoint the phone was paired with, which is
    // why the diagnostics can be expected to name the lan route.
    transport_ = std::make_shared<V3KeepAliveTransport>(
        V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{
                           V3RouteCandidate{V3RouteKind::lan, phone_->endpointConfig()}}),
                       *manager_),
        executor_, std::make_shared<DirectPairedRequestInMemorySequence>());
    client_ = std::make_unique<V3Client>(transport_);
  }

  // Hello once the index is ready.
  V3HelloResponse readyHello() {
    std::optional<V3HelloResponse> answer;
    std::string problem;
    const bool ready = testing::eventually(
        [&] {
          try {
            answer = client_->hello();
            return answer->index.state == V3IndexState::ready && !answer->roots.empty();
          } catch (const std::exception& error) {
            problem = error.what();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
          }
        },
        std::chrono::seconds(120));
    // Not fatal: if the agent answered but never became ready, the test is marked failed and still
    // gets the last answer, which may list no roots.
    EXPECT_TRUE(ready) << problem << "\n" << agent_->log();
    // With no answer there is nothing to return, and a fatal gtest assertion can't be used in a
    // function that returns a value, so this throws to end the test.
    if (!answer) throw std::runtime_error("the agent never answered hello: " + problem);
    return *answer;
  }

  std::vector<V3ItemRecord> listAll(const ItemID& folderID) {
    std::vector<V3ItemRecord> children;
    std::optional<V3Cursor> cursor;
    // The first request carries no cursor, so the loop body has to run before the test; each
    // page's cursor asks for the next, and a page without one ends the listing.
    do {
      const auto page = client_->list(folderID, cursor, 1000);
      children.insert(children.end(), page.items.begin(), page.items.end());
      cursor = page.nextCursor;
    } while (cursor);
    return children;
  }

  // Reads every page of the folder before looking for the name, so it suits small folders such as
  // the root. Gives nullopt when no child matches.
  std::optional<V3ItemRecord> childNamed(const ItemID& folderID, const std::string& name) {
    for (const auto& child : listAll(folderID)) {
      if (child.name == name) return child;
    }
    return std::nullopt;
  }

  static testing::RunningAgent* agent_;
  static testing::PairedPhone* phone_;
  ManualNetworkPathSource path_;
  std::unique_ptr<OriginRouteManager> manager_;
  // Declared before executor_, which is built from a reference to this pool. Members are destroyed
  // in reverse order, so the fixture lets go of client, transport and executor before the pool.
  std::shared_ptr<DirectLanKeepAlivePool> pool_ = DirectLanKeepAlivePool::make();
  std::shared_ptr<ReplayableExecutor> executor_;
  std::shared_ptr<V3KeepAliveTransport> transport_;
  std::unique_ptr<V3Client> client_;
};

testing::RunningAgent* V3OverRunningAgentTest::agent_ = nullptr;
testing::PairedPhone* V3OverRunningAgentTest::phone_ = nullptr;

TEST_F(V3OverRunningAgentTest, PagesAFolderLooksUpSearchesAndReusesConnections) {
  const auto hello = readyHello();
  ASSERT_EQ(hello.roots.size(), 1u);
  const auto big = childNamed(hello.roots[0].rootItemID, "big");
  ASSERT_TRUE(big);

  const auto children = listAll(big->itemID);
  std::set<std::string> names;
  for (const auto& child : children) names.insert(child.name);
  // The exact count holds only while nothing has been added to big, so this test must run before
  // the ones below, which write files there. Comparing the distinct names as well shows that no
  // child was repeated across pages.
  EXPECT_EQ(children.size(), static_cast<std::size_t>(kFolderChildren));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFolderChildren));

  const auto looked = client_->items({children[0].itemID, children[1].itemID}, false, 100);
  ASSERT_EQ(looked.items.size(), 2u);
  EXPECT_EQ(looked.items[0].name, children[0].name);

  const auto found = client_->search("f0042", std::nullopt, 10, std::nullopt);
  ASSERT_FALSE(found.hits.empty());
  EXPECT_EQ(found.hits[0].item.name, "f0042.txt");

  const auto counted = transport_->diagnostics();
  // One hello, one listing of the root, three pages of big, one lookup and one search make seven
  // requests, or more if hello had to be polled.
  EXPECT_GE(counted.requestCount, 6);
  EXPECT_GE(counted.reusedConnectionCount, 1);
  EXPECT_EQ(counted.lastRouteKind, V3RouteKind::lan);
  EXPECT_EQ(counted.lastStatusCode, 200);
}

TEST_F(V3OverRunningAgentTest, FollowsChangesInTheServedFolderAndUploadsInChunks) {
  const auto hello = readyHello();
  const auto big = childNamed(hello.roots[0].rootItemID, "big");
  ASSERT_TRUE(big);

  // Written after hello, so the change lies beyond hello.anchor. Each poll asks from that same
  // anchor, so a change that is missed once can still be found by the next poll.
  agent_->home().write("Served/big/changed-later.txt", "new");
  bool seen = false;
  testing::eventually(
      [&] {
        const auto changes = client_->changes(hello.anchor, 2000);
        for (const auto& change : changes.changes) seen = seen || (change.item && change.item->name == "changed-later.txt");
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return seen;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(seen);

  const std::string contents = "uploaded in two chunks";
  // The full size, 22 bytes, is declared up front. The chunks hold 10 and 12 bytes, and
  // receivedBytes is the running total: 10, then 22.
  const auto started = client_->uploadStart(big->itemID, "uploaded.txt", static_cast<std::int64_t>(contents.size()));
  const auto first = client_->uploadChunk(started.uploadID, 0, bytesOf(contents.substr(0, 10)), false);
  EXPECT_EQ(first.receivedBytes, 10);
  const auto second = client_->uploadChunk(started.uploadID, 10, bytesOf(contents.substr(10)), false);
  EXPECT_EQ(second.receivedBytes, static_cast<std::int64_t>(contents.size()));
  const auto digest = Sha256::hash(contents);
  // The commit carries the hex SHA-256 of the whole contents, not of the last chunk.
  const auto committed = client_->uploadCommit(started.uploadID, Hex::encode(ByteView(digest.data(), digest.size())));
  ASSERT_TRUE(committed.item);
  EXPECT_EQ(committed.item->name, "uploaded.txt");
  EXPECT_EQ(committed.item->size, static_cast<std::int64_t>(contents.size()));
  EXPECT_TRUE(testing::eventually([&] { return testing::readFile(agent_->home() / "Served/big/uploaded.txt") == contents; }));
}

// Each chunk is sent before the answer ahead of it is read; the agent answers them in turn on one
// connection. Chunks above the agent's head read, so that it sees one request at a time.
TEST_F(V3OverRunningAgentTest, ChunksSentBehindUnansweredOnesAreAnsweredInTurnOnOneConnection) {
  const auto hello = readyHello();
  const auto big = childNamed(hello.roots[0].rootItemID, "big");
  ASSERT_TRUE(big);
  std::string contents(3 * 100'000, '\0');
  // The letters repeat every 23 bytes, which doesn't divide 100,000: the chunks start with 'a',
  // 't' and 'p'. Chunks swapped or written twice would therefore change the file.
  for (std::size_t index = 0; index < contents.size(); ++index) contents[index] = static_cast<char>('a' + index % 23);
  const auto started = client_->uploadStart(big->itemID, "behind.txt", static_cast<std::int64_t>(contents.size()));
  // The inner closure copies offset, because the parameter is gone once chunkAt returns; contents
  // lives until the end of the test and is held by reference.
  const auto chunkAt = [&](std::int64_t offset) {
    return client_->prepareUploadChunk(started.uploadID, offset, false, [&contents, offset] {
      return bytesOf(contents.substr(static_cast<std::size_t>(offset), 100'000));
    });
  };
  // The requests above may already have reused connections, so only the growth from here on
  // counts.
  const auto reusedBefore = transport_->diagnostics().reusedConnectionCount;
  auto first = chunkAt(0);
  auto second = chunkAt(100'000);
  auto third = chunkAt(200'000);
  auto firstSent = client_->startUploadChunk(*first, nullptr);
  // Takes a plain pointer to the request ahead, so firstSent must stay alive while it is in use.
  auto secondSent = client_->startUploadChunk(*second, firstSent.get());
  EXPECT_EQ(client_->uploadChunk(*firstSent).receivedBytes, 100'000);
  // The first answer has been read by now, but the second has not, so the third is again sent
  // behind an unanswered request.
  auto thirdSent = client_->startUploadChunk(*third, secondSent.get());
  EXPECT_EQ(client_->uploadChunk(*secondSent).receivedBytes, 200'000);
  EXPECT_EQ(client_->uploadChunk(*thirdSent).receivedBytes, 300'000);
  // The two sent behind were answered on the connection handed on to them.
  EXPECT_GE(transport_->diagnostics().reusedConnectionCount, reusedBefore + 2);

  const auto digest = Sha256::hash(contents);
  const auto committed = client_->uploadCommit(started.uploadID, Hex::encode(ByteView(digest.data(), digest.size())));
  ASSERT_TRUE(committed.item);
  EXPECT_TRUE(testing::eventually([&] { return testing::readFile(agent_->home() / "Served/big/behind.txt") == contents; }));
}

TEST_F(V3OverRunningAgentTest, ChunksSealedAheadAreSentAsSealedOneAfterTheOther) {
  const auto hello = readyHello();  // the route the chunks are sealed for
  const auto big = childNamed(hello.roots[0].rootItemID, "big");
  ASSERT_TRUE(big);
  const std::string contents = "sealed ahead, sent in turn";
  const auto started = client_->uploadStart(big->itemID, "ahead.txt", static_cast<std::int64_t>(contents.size()));

  // Both chunks are sealed before the first goes: each body is written once, when it is readied.
  std::atomic<int> reads = 0;
  // The returned closure copies from and length, which end with this call, and counts its runs in
  // reads.
  const auto piece = [&](std::size_t from, std::size_t length) {
    return [&reads, &contents, from, length] {
      ++reads;
      return bytesOf(contents.substr(from, length));
    };
  };
  auto first = client_->prepareUploadChunk(started.uploadID, 0, false, piece(0, 10));
  auto second = client_->prepareUploadChunk(started.uploadID, 10, false, piece(10, contents.size() - 10));
  // Both sources have been read although nothing has been uploaded yet. The same count after the
  // uploads shows that the prepared bodies were sent without reading the sources again.
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(client_->uploadChunk(*first).receivedBytes, 10);
  EXPECT_EQ(client_->uploadChunk(*second).receivedBytes, static_cast<std::int64_t>(contents.size()));
  EXPECT_EQ(reads.load(), 2);

  const auto digest = Sha256::hash(contents);
  const auto committed = client_->uploadCommit(started.uploadID, Hex::encode(ByteView(digest.data(), digest.size())));
  ASSERT_TRUE(committed.item);
  EXPECT_TRUE(testing::eventually([&] { return testing::readFile(agent_->home() / "Served/big/ahead.txt") == contents; }));
}

TEST_F(V3OverRunningAgentTest, TheSameBytesSentTwiceAreRefusedAsReplayed) {
  // Called for its side effect: the request left in the executor is one that the agent has already
  // answered.
  readyHello();
  const auto again = executor_->sendLastAgain();
  try {
    // Expected to throw. Returning normally means the repeated request was accepted, and the catch
    // below demands the replayed case, so a refusal for another reason fails the test too.
    V3KeepAliveTransport::checkStatus(again, V3Route::hello, false);
    ADD_FAILURE() << "accepted a replay, status " << again.statusCode;
  } catch (const V3TransportError& error) {
    EXPECT_EQ(error, V3TransportError(V3TransportError::Case::replayed));
  }
}

}  // namespace v3_keep_alive_transport_with_agent_test
}  // namespace kestrova
