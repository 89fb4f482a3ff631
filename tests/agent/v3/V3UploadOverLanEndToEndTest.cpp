// Creation and uploads as a paired phone makes them against the real agent process over pinned
// HTTPS: inline creation, chunked uploads, a replacement, and an upload that outlives an agent
// killed in the middle of it.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/SpawnedAgentTest.h"
#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3MutationEffect.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadChunkResponse.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "core/v3/V3UploadRules.h"
#include "core/v3/V3UploadStartRequest.h"
#include "core/v3/V3UploadStartResponse.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace v3_upload_over_lan_end_to_end_test {

namespace fs = std::filesystem;
using testing::parsedAnswer;
using testing::readFile;
using testing::SimulatedPhone;
using testing::TLSTestClient;

constexpr std::size_t kChunk = static_cast<std::size_t>(V3UploadRules::maxChunkBytes);

std::string patterned(std::size_t size, int seed) {
  std::string text(size, '\0');
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed);
  for (auto& character : text) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    character = static_cast<char>(state);
  }
  return text;
}

std::string sha256Hex(std::string_view bytes) {
  const auto digest = Sha256::hash(bytes);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// Every inotify event on entries of one folder, by entry name, from construction until read.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  std::map<std::string, std::vector<std::uint32_t>> events() {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t count = ::read(fd_, buffer, sizeof buffer);
      if (count <= 0) break;
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) events_[event->name].push_back(event->mask);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return events_;
  }

 private:
  const int fd_;
  std::map<std::string, std::vector<std::uint32_t>> events_;
};

class UploadingAgent : public testing::SpawnedAgentTest {
 protected:
  void prepareServedTree() override { home_.write("Served/notes.txt", "notes"); }

  V3UploadChunkResponse chunk(const std::string& uploadID, const std::string& contents, std::size_t offset) {
    const auto piece = std::string_view(contents).substr(offset, kChunk);
    return call<V3UploadChunkResponse>(
        V3Route::uploadChunk, V3UploadChunkRequest{uploadID, static_cast<std::int64_t>(offset), false, bytesOf(piece)});
  }
  // Sends the chunks from `offset` to the end; the offset reached.
  std::size_t sendFrom(const std::string& uploadID, const std::string& contents, std::size_t offset,
                       std::size_t stopAt = std::string::npos) {
    while (offset < contents.size() && offset < stopAt) {
      const auto answer = chunk(uploadID, contents, offset);
      EXPECT_EQ(answer.status, V3UploadChunkStatus::accepted);
      offset = static_cast<std::size_t>(answer.receivedBytes);
    }
    return offset;
  }
  std::string upload(const ItemID& parent, const std::string& name, const std::string& contents,
                     const std::optional<ItemID>& replacing = std::nullopt,
                     const std::optional<std::string>& base = std::nullopt) {
    const auto started = call<V3UploadStartResponse>(
        V3Route::uploadStart,
        V3UploadStartRequest{parent, name, static_cast<std::int64_t>(contents.size()), replacing, base});
    EXPECT_EQ(started.chunkSize, V3UploadRules::maxChunkBytes);
    sendFrom(started.uploadID, contents, 0);
    return started.uploadID;
  }
  V3MutationEffect commit(const std::string& uploadID, const std::string& contents) {
    return call<V3MutationEffect>(V3Route::uploadCommit, V3UploadCommitRequest{uploadID, sha256Hex(contents)});
  }
};

TEST_F(UploadingAgent, PairedPhoneCreatesUploadsAndReplacesOverHTTPS) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready.has_value()) << agentLog();
  const ItemID root = ready->roots[0].rootItemID;

  const auto album = call<V3MutationEffect>(V3Route::create, V3CreateRequest{root, "Album", V3ItemKind::folder});
  const std::string small = patterned(1024, 1);
  const auto smallFile =
      call<V3MutationEffect>(V3Route::create, V3CreateRequest{album.itemID, "small.txt", V3ItemKind::file, bytesOf(small)});
  EXPECT_EQ(readFile(home_ / "Served" / "Album" / "small.txt"), small);

  const std::string big = patterned(20 * 1024 * 1024, 2);
  const auto uploaded = commit(upload(album.itemID, "big.bin", big), big);
  EXPECT_EQ(uploaded.op, V3ChangeOp::created);
  EXPECT_EQ(readFile(home_ / "Served" / "Album" / "big.bin"), big);

  const std::string edited = patterned(3 * kChunk + 7, 3);
  const auto replaced = commit(upload(root, "ignored", edited, uploaded.itemID, sha256Hex(big)), edited);
  EXPECT_EQ(replaced.op, V3ChangeOp::updated);
  EXPECT_EQ(replaced.itemID, uploaded.itemID);
  EXPECT_EQ(readFile(home_ / "Served" / "Album" / "big.bin"), edited);

  // The listing holds what was made, and the folder's version is the one the last step reached.
  const auto page = call<V3ListResponse>(V3Route::list, V3ListRequest{album.itemID, std::nullopt, 100});
  std::map<std::string, V3ItemRecord> byName;
  for (const auto& item : page.items) byName.emplace(item.name, item);
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName.at("small.txt").itemID, smallFile.itemID);
  EXPECT_EQ(byName.at("big.bin").size, static_cast<std::int64_t>(edited.size()));
  ASSERT_EQ(replaced.folders.size(), 1u);
  EXPECT_EQ(replaced.folders[0].folderID, album.itemID);
  EXPECT_EQ(page.folder.folderVersion, replaced.folders[0].after);
  EXPECT_NE(replaced.folders[0].before, replaced.folders[0].after);
  // Committed uploads leave no staging file anywhere in the state folder.
  for (const auto& entry : fs::recursive_directory_iterator(home_ / "state")) {
    const auto extension = entry.path().extension();
    EXPECT_TRUE(extension != ".part" && extension != ".v3upload") << entry.path();
  }
  EXPECT_TRUE(agent_->running()) << agentLog();
}

TEST_F(UploadingAgent, AnUploadOutlivesAnAgentKilledMidwayAndCommitsOnce) {
  auto ready = helloWhenReady();
  ASSERT_TRUE(ready.has_value()) << agentLog();
  const ItemID root = ready->roots[0].rootItemID;
  const std::string contents = patterned(6 * kChunk + 1000, 4);
  const auto started = call<V3UploadStartResponse>(
      V3Route::uploadStart, V3UploadStartRequest{root, "survivor.bin", static_cast<std::int64_t>(contents.size())});
  const std::size_t reached = sendFrom(started.uploadID, contents, 0, 3 * kChunk);

  stopAgent(SIGKILL);
  startAgent();
  ready = helloWhenReady();
  ASSERT_TRUE(ready.has_value()) << agentLog();

  // The phone does not know how far the agent got: it asks from 0 and learns the staged offset.
  const auto resumed = chunk(started.uploadID, contents, 0);
  EXPECT_EQ(resumed.status, V3UploadChunkStatus::alreadyReceived);
  EXPECT_EQ(resumed.receivedBytes, static_cast<std::int64_t>(reached));
  sendFrom(started.uploadID, contents, static_cast<std::size_t>(resumed.receivedBytes));

  FolderWatch watch(home_ / "Served");
  const V3UploadCommitRequest commitRequest{started.uploadID, sha256Hex(contents)};
  const auto first = request(V3Route::uploadCommit, textOf(V3Protocol::encode(commitRequest)));
  const auto second = request(V3Route::uploadCommit, textOf(V3Protocol::encode(commitRequest)));
  auto answerOf = [&](const testing::SimulatedPhone::Sent& sent) {
    const auto answer = send(sent);
    return textOf(phone_.open(sent, bytesOf(answer.body), "application/json", 200, DirectTransportEnvelopeEncoding::json));
  };
  auto firstAnswer = std::async(std::launch::async, answerOf, first);
  auto secondAnswer = std::async(std::launch::async, answerOf, second);
  const std::vector<std::string> answers = {firstAnswer.get(), secondAnswer.get()};
  int effects = 0;
  int notFound = 0;
  for (const auto& answer : answers) {
    if (answer.find("\"result\"") != std::string::npos) ++effects;
    if (answer.find("\"notFound\"") != std::string::npos) ++notFound;
  }
  EXPECT_EQ(effects, 1) << answers[0] << "\n" << answers[1];
  EXPECT_EQ(notFound, 1) << answers[0] << "\n" << answers[1];
  EXPECT_EQ(readFile(home_ / "Served" / "survivor.bin"), contents);

  // The final name appeared by one rename of a finished file: never created or written in place.
  const auto events = watch.events();
  ASSERT_TRUE(events.contains("survivor.bin"));
  EXPECT_EQ(events.at("survivor.bin"), std::vector<std::uint32_t>{IN_MOVED_TO});
  for (const auto& [name, masks] : events) {
    if (name != "survivor.bin") {
      EXPECT_EQ(name.rfind(".kestrova-v3-", 0), 0u) << name;
    }
  }
  EXPECT_TRUE(agent_->running()) << agentLog();
}

TEST_F(UploadingAgent, AnswersAWholeChunkWhosePhoneHalfClosesPartWayThroughTheNext) {
  // Whole chunks sent back to back on one kept-alive connection, the last one cut off and the
  // sending side ended at the TCP level (no close_notify): every whole chunk the agent takes is
  // answered; the one cut off is refused or the connection simply ends, and the agent goes on
  // serving. The cut-off body is still being hashed beside the read when its refusal is decided, so
  // each case runs more than once.
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready.has_value()) << agentLog();
  const ItemID root = ready->roots[0].rootItemID;
  // A chunk of the same upload earlier on the connection: none, answered before the two are sent, or
  // sent right in front of them.
  enum class Earlier { none, answeredBefore, pipelined };
  struct Case {
    const char* name;
    double lastSent;  // the share of the cut-off request's bytes that leaves before the half-close
    Earlier earlier;
  };
  const Case cases[] = {{"cut inside the last head", 0.0002, Earlier::none},
                        {"half of the last", 0.5, Earlier::none},
                        {"half of the last, behind an answered chunk", 0.5, Earlier::answeredBefore},
                        {"inside the last head, behind a pipelined chunk", 0.0002, Earlier::pipelined},
                        {"half of the last, behind a pipelined chunk", 0.5, Earlier::pipelined}};
  int fileNumber = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string contents = patterned(3 * kChunk, 20 + fileNumber);
      const auto started = call<V3UploadStartResponse>(
          V3Route::uploadStart, V3UploadStartRequest{root, "cut-" + std::to_string(fileNumber++) + ".bin",
                                                     static_cast<std::int64_t>(contents.size())});
      // As the phone sends a chunk on its kept-alive connection, asking for a binary answer.
      const auto chunkAt = [&](std::size_t offset) {
        const V3UploadChunkRequest piece{started.uploadID, static_cast<std::int64_t>(offset), false,
                                         bytesOf(std::string_view(contents).substr(offset, kChunk))};
        return phone_.send("POST", "/kestrova/v3/" + std::string(rawValue(V3Route::uploadChunk)),
                           textOf(V3Protocol::encode(piece)), nextSequence_++, SystemClock::shared().now(), true,
                           true,
                           "Content-Type: application/vnd.kestrova.direct-envelope+json\r\nX-Kestrova-Envelope: 2\r\n"
                           "X-Kestrova-Envelope-Encoding: binary\r\nX-Kestrova-Keep-Alive: 1");
      };
      TLSTestClient client;
      ASSERT_TRUE(client.connect(httpsPort_));
      std::size_t base = 0;
      std::string earlier;
      if (c.earlier != Earlier::none) {
        earlier = SimulatedPhone::wire(chunkAt(0));
        base = kChunk;
      }
      if (c.earlier == Earlier::answeredBefore) {
        ASSERT_TRUE(client.send(earlier));
        ASSERT_EQ(parsedAnswer(client.readAnswer()).status, 200);
        earlier.clear();
      }
      const auto whole = chunkAt(base);
      const std::string last = SimulatedPhone::wire(chunkAt(base + kChunk));
      const auto lastSent = static_cast<std::size_t>(static_cast<double>(last.size()) * c.lastSent);
      ASSERT_TRUE(client.send(earlier + SimulatedPhone::wire(whole) + last.substr(0, lastSent)));
      client.halfClose();
      if (c.earlier == Earlier::pipelined) {
        ASSERT_EQ(parsedAnswer(client.readAnswer()).status, 200);
      }
      const auto answer = parsedAnswer(client.readAnswer());
      ASSERT_EQ(answer.status, 200) << "the whole chunk went unanswered\n" << agentLog();
      const auto opened = V3Protocol::decode<V3Response<V3UploadChunkResponse>>(
                              phone_.open(whole, bytesOf(answer.body), "application/json", 200,
                                          DirectTransportEnvelopeEncoding::binary))
                              .get();
      EXPECT_EQ(opened.status, V3UploadChunkStatus::accepted);
      EXPECT_EQ(opened.receivedBytes, static_cast<std::int64_t>(base + kChunk));
      // Nothing but a refusal of the cut-off chunk may follow, and then the end.
      if (const auto refusal = client.readAnswer()) {
        EXPECT_TRUE(refusal->starts_with("HTTP/1.1 400 ")) << *refusal;
      }
      EXPECT_TRUE(client.endsWithoutMoreData());
      // The agent lived through the refusal.
      ASSERT_NO_THROW(hello()) << agentLog();
    }
  }
}

}  // namespace v3_upload_over_lan_end_to_end_test
}  // namespace kestrova
