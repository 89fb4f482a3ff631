/*
 * Drives the loopback transport through its typed send and raw respond calls and compares the
 * answers with the state of the index behind it. The fixture ties one transport to one in-memory
 * index, so a test can change limits or seed items directly and then see the effect through a
 * route. Uploads run in a fixed order: start gives an ID, chunks stage bytes under it, and commit
 * turns them into an item or refuses. The last test puts PausingIndex between transport and index
 * to hold a commit halfway while a second one arrives.
 */
#include "phone/doubles/V3LoopbackTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <latch>
#include <thread>

#include "DoublesTestSupport.h"
#include "core/records/ProviderContentVersionTag.h"
#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3Empty.h"
#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadChunkResponse.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "core/v3/V3UploadStartRequest.h"
#include "core/v3/V3UploadStartResponse.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/time/Date.h"

namespace kestrova {
namespace v3_loopback_transport_test {

using doublestest::conflict;
using doublestest::makeIndex;
using doublestest::refusal;

std::string sha256Hex(std::string_view text) {
  const auto digest = Sha256::hash(text);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& character : text) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  return text;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// GoogleTest builds a new fixture for each test, so staged uploads and changed limits do not carry
// over. `index` has to stay the first member, because `transport` and `root` are initialized from
// it.
struct Loopback : ::testing::Test {
  std::shared_ptr<InMemoryAgentItemIndex> index = makeIndex();
  V3LoopbackTransport transport{index};
  ItemID root = index->rootItemIDs().front();

  // Opens an upload and returns its ID. With `replacing` set, the commit overwrites that file
  // instead of creating a child of `parent`, and `base` names the content version the caller
  // started from.
  std::string start(const ItemID& parent, const std::string& name, std::int64_t size,
                    std::optional<ItemID> replacing = std::nullopt, std::optional<std::string> base = std::nullopt) {
    const auto answer = transport.send<V3UploadStartResponse>(
        V3Route::uploadStart, V3UploadStartRequest{.parentID = parent,
                                                   .name = name,
                                                   .size = size,
                                                   .replacingItemID = std::move(replacing),
                                                   .baseContentHash = std::move(base)});
    EXPECT_EQ(answer.chunkSize, 524288);
    return answer.uploadID;
  }
  // Sends one piece of an upload. A wrong offset comes back as a status in the answer, while an
  // unknown upload or too many bytes is thrown as a V3Error.
  V3UploadChunkResponse chunk(const std::string& uploadID, std::int64_t offset, std::string_view text, bool restart = false) {
    return transport.send<V3UploadChunkResponse>(
        V3Route::uploadChunk, V3UploadChunkRequest{.uploadID = uploadID, .offset = offset, .restart = restart, .bytes = bytes(text)});
  }
  V3MutationEffect commit(const std::string& uploadID, const std::string& hash) {
    return transport.send<V3MutationEffect>(V3Route::uploadCommit,
                                            V3UploadCommitRequest{.uploadID = uploadID, .contentHash = hash});
  }
  // A file made through the upload routes.
  ItemID upload(const std::string& name, std::string_view contents) {
    const auto uploadID = start(root, name, static_cast<std::int64_t>(contents.size()));
    // An upload of size 0 has no bytes to stage and can be committed straight after start.
    if (!contents.empty()) chunk(uploadID, 0, contents);
    return commit(uploadID, sha256Hex(contents)).itemID;
  }
};

TEST_F(Loopback, HelloNeedsProtocolOneAndEveryRequestIsLoggedEvenWhenRefused) {
  EXPECT_EQ(refusal([&] { transport.send<V3HelloResponse>(V3Route::hello, V3HelloRequest{0, "b"}); }),
            V3Error(V3ErrorCode::protocolUnsupported));
  EXPECT_EQ(transport.send<V3HelloResponse>(V3Route::hello, V3HelloRequest{1, "b"}), index->hello());
  EXPECT_EQ(refusal([&] {
              transport.send<V3ListResponse>(V3Route::list, V3ListRequest{.folderID = ItemID("item-x"), .cursor = std::nullopt, .limit = 5});
            }),
            V3Error::notFound(ItemID("item-x")));
  // A body the route cannot read, and anything that is not a V3Error, are answered as errors too.
  EXPECT_EQ(V3Protocol::decode<V3Response<V3Empty>>(transport.respond(V3Route::changes, bytes(R"({"since":"x","limit":1})"))).error,
            V3Error(V3ErrorCode::anchorMalformed));

  // Three entries for the two hellos and the list, in sending order. The raw respond call above
  // goes around send and adds none.
  const auto log = transport.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].route, V3Route::hello);
  // The log keeps the encoded body, so even the refused hello can be compared byte for byte.
  EXPECT_EQ(log[0].body, V3Protocol::encode(V3HelloRequest{0, "b"}));
  EXPECT_EQ(log[2].route, V3Route::list);
}

TEST_F(Loopback, CreateChecksInlineContentsAgainstTheIndexLimits) {
  V3Limits limits;
  // The limit is inclusive: "four" has 4 bytes and is refused, "abc" has exactly 3 and goes
  // through.
  limits.inlineCreateMaxBytes = 3;
  index->setLimits(limits);
  const auto send = [&](V3ItemKind kind, std::optional<Bytes> contents) {
    return transport.send<V3MutationEffect>(
        V3Route::create, V3CreateRequest{.parentID = root, .name = "n", .kind = kind, .contents = std::move(contents)});
  };
  // Contents that are present but empty still count as contents, so a folder is refused even with
  // zero bytes.
  EXPECT_EQ(refusal([&] { send(V3ItemKind::folder, Bytes{}); }), V3Error(V3ErrorCode::conflict, std::nullopt, "contentsNotAllowed"));
  EXPECT_EQ(refusal([&] { send(V3ItemKind::file, bytes("four")); }), V3Error(V3ErrorCode::limitExceeded));
  const auto effect = send(V3ItemKind::file, bytes("abc"));
  EXPECT_EQ(effect.op, V3ChangeOp::created);
  EXPECT_TRUE(index->contains(effect.itemID));
  // The index's anchor now stands at the sequence number of this creation, so the effect and the
  // change feed agree.
  EXPECT_EQ(transport.index().hello().anchor.seq, effect.seq);
}

TEST_F(Loopback, UploadsStageChunksAndCommitOnlyCompleteMatchingBytes) {
  // Size 0: committed at once with the digest of nothing.
  EXPECT_TRUE(index->contains(upload("empty.txt", "")));

  const std::string uploadID = start(root, "notes.txt", 6);
  EXPECT_TRUE(doublestest::isPrefixedHex(uploadID, "upl-", 32));
  struct Step {
    std::int64_t offset;
    const char* text;
    bool restart;
    V3UploadChunkStatus status;
    std::int64_t received;
  };
  // The steps share one upload, so their order matters. "abc" at 0 brings the count to 3; "bc" at
  // 1 ends at 3 and adds nothing; "f" at 5 would leave a gap after 3 and is not staged. The
  // restart drops "abc" and begins again with "xy", and "z" at 2 brings the count back to 3.
  const Step steps[] = {
      {0, "abc", false, V3UploadChunkStatus::accepted, 3},
      {1, "bc", false, V3UploadChunkStatus::alreadyReceived, 3},
      {5, "f", false, V3UploadChunkStatus::offsetMismatch, 3},
      {0, "xy", true, V3UploadChunkStatus::accepted, 2},
      {2, "z", false, V3UploadChunkStatus::accepted, 3},
  };
  for (const auto& step : steps) {
    // The last value, 6, is the size declared at start, and it stays the same whatever has been
    // received.
    EXPECT_EQ(chunk(uploadID, step.offset, step.text, step.restart),
              (V3UploadChunkResponse{step.status, step.received, 6}))
        << step.offset << step.text;
  }
  EXPECT_EQ(transport.stagedBytes(uploadID), bytes("xyz"));
  // Offset 3 is where the next chunk belongs, yet together with `restart` it is refused: a restart
  // has to begin at 0.
  EXPECT_EQ(refusal([&] { chunk(uploadID, 3, "x", true); }), V3Error(V3ErrorCode::conflict, std::nullopt, "restartOffset"));
  // 3 staged bytes and 4 more make 7, above the declared 6. The chunk is refused whole, so "def"
  // still fits at offset 3 further down.
  EXPECT_EQ(refusal([&] { chunk(uploadID, 3, "defg"); }), V3Error(V3ErrorCode::limitExceeded));
  EXPECT_EQ(refusal([&] { chunk("upl-none", 0, "x"); }), V3Error(V3ErrorCode::notFound));
  EXPECT_EQ(refusal([&] { chunk("bad id!", 0, "x"); }), V3Error(V3ErrorCode::notFound));

  // The digest is right for the finished file, but only 3 of 6 bytes are staged. The refusal keeps
  // the upload, so the missing bytes can still follow.
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("xyzdef")); }), V3Error(V3ErrorCode::conflict, std::nullopt, "uploadIncomplete"));
  chunk(uploadID, 3, "def");
  // All bytes are there now, but "abc" does not have the form of a digest. This refusal keeps the
  // upload as well, or the next commit could not succeed.
  EXPECT_EQ(refusal([&] { commit(uploadID, "abc"); }), V3Error(V3ErrorCode::conflict, std::nullopt, "hashMalformed"));
  // A digest in capitals is accepted, so the comparison must not depend on letter case.
  const auto effect = commit(uploadID, upper(sha256Hex("xyzdef")));
  EXPECT_EQ(effect.item->name, "notes.txt");
  // A successful commit gives up the staged bytes and the ID, which is why sending the same commit
  // again finds nothing.
  EXPECT_EQ(transport.stagedBytes(uploadID), std::nullopt);
  EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("xyzdef")); }), V3Error(V3ErrorCode::notFound));

  // A wrong digest discards the upload.
  const std::string wrong = start(root, "other.txt", 1);
  chunk(wrong, 0, "a");
  EXPECT_EQ(refusal([&] { commit(wrong, sha256Hex("b")); }), V3Error(V3ErrorCode::conflict, std::nullopt, "hashMismatch"));
  // This digest would have been right, but the mismatch before it already removed the upload. An
  // incomplete upload or a malformed hash, in contrast, leaves it in place.
  EXPECT_EQ(refusal([&] { commit(wrong, sha256Hex("a")); }), V3Error(V3ErrorCode::notFound));
}

TEST_F(Loopback, UploadStartChecksTheParentOrTheReplacedFile) {
  const ItemID file = upload("a.txt", "a");
  const ItemID package = index->seedChildren(root, {"Bundle.app"}, V3ItemKind::package).front();
  const ItemID unknown("item-unknown");
  // These refusals come from start itself, before any byte is sent, so no upload ID is handed out
  // for them.
  EXPECT_EQ(refusal([&] { start(root, "x", -1); }), V3Error(V3ErrorCode::conflict, std::nullopt, "negativeSize"));
  EXPECT_EQ(refusal([&] { start(unknown, "x", 1); }), V3Error::notFound(unknown));
  EXPECT_EQ(refusal([&] { start(file, "x", 1); }), V3Error(V3ErrorCode::notAFolder, file));
  EXPECT_EQ(refusal([&] { start(root, "x", 1, unknown); }), V3Error::notFound(unknown));
  // A package can be the parent of an upload, as shown below, but its own contents cannot be
  // replaced by one.
  EXPECT_EQ(refusal([&] { start(root, "x", 1, package); }), conflict(package, "contentsNotAllowed"));

  // A package takes uploads; a base without a replacement is dropped.
  const auto inPackage = start(package, "inner.txt", 0, std::nullopt, "sha256-mismatch");
  // The base given above matches nothing, yet the commit succeeds, because a base is compared only
  // when a file is being replaced.
  EXPECT_EQ(commit(inPackage, sha256Hex("")).item->parentID, package);
}

TEST_F(Loopback, AReplacementCommitsOnlyOverTheVersionItStartedFrom) {
  const ItemID file = upload("a.txt", "a");
  using Base = std::function<std::optional<std::string>(const V3ItemRecord&)>;
  // Builds a base from the file's current size and modification time, shifted by the given
  // amounts. weak(0, 1) names the same size one second later and must not match; weak(0, 0)
  // describes the file as it is.
  const auto weak = [](std::int64_t sizeDelta, std::int64_t secondsDelta) -> Base {
    return [=](const V3ItemRecord& record) {
      return ProviderContentVersionTag::weak(record.size + sizeDelta, dates::fromWholeSeconds(record.modifiedAt + secondsDelta));
    };
  };
  // Ignores the record and gives the same text for whatever version is current.
  const auto fixed = [](std::optional<std::string> text) -> Base { return [=](const V3ItemRecord&) { return text; }; };
  struct Case {
    const char* label;
    Base base;
    std::optional<std::string> conflictDetail;
  };
  // A base in the weak form is compared by size and whole second and conflicts as metadataChanged;
  // any other non-empty base is compared as a content hash and conflicts as contentChanged. No
  // base and an empty one skip the comparison.
  const Case cases[] = {
      {"no base", fixed(std::nullopt), std::nullopt},
      {"empty base", fixed(""), std::nullopt},
      {"weak, a second later", weak(0, 1), "metadataChanged"},
      {"weak, a second earlier", weak(0, -1), "metadataChanged"},
      {"weak, another size", weak(1, 0), "metadataChanged"},
      {"weak, unreadable", fixed("weak-v1:garbage"), "metadataChanged"},
      {"another hash", fixed("0123"), "contentChanged"},
      {"the hash in capitals",
       [](const V3ItemRecord& record) { return std::optional(upper(*record.contentHash)); }, std::nullopt},
      {"weak, the same second", weak(0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    // Read again for every case, because each accepted replacement before it has raised the
    // generation and may have changed size, time and hash.
    const auto current = index->items(V3ItemsRequest{.ids = {file}}).items.front();
    // The name passed here has no effect: a replacement keeps the file's own name, as the "a.txt"
    // check below shows.
    const auto uploadID = start(root, "ignored", 1, file, c.base(current));
    chunk(uploadID, 0, "b");
    if (c.conflictDetail) {
      EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("b")); }), conflict(file, *c.conflictDetail)) << c.label;
      // The upload stays staged: the same commit is refused the same way again.
      EXPECT_EQ(refusal([&] { commit(uploadID, sha256Hex("b")); }).detail, c.conflictDetail) << c.label;
    } else {
      const auto effect = commit(uploadID, sha256Hex("b"));
      EXPECT_EQ(effect.op, V3ChangeOp::updated) << c.label;
      EXPECT_EQ(effect.item->name, "a.txt") << c.label;
      // The generation rises by one even when the bytes are the same: from the second accepted
      // case on, the file already holds "b".
      EXPECT_EQ(effect.item->generation, current.generation + 1) << c.label;
    }
  }
}

// Delegates to an in-memory index; the first mutation waits until the test lets it go.
class PausingIndex final : public AgentItemIndex {
 public:
  explicit PausingIndex(std::shared_ptr<InMemoryAgentItemIndex> inner) : inner_(std::move(inner)) {}
  V3HelloResponse hello() override { return inner_->hello(); }
  V3ListResponse list(const V3ListRequest& r, std::int64_t b) override { return inner_->list(r, b); }
  V3ItemsResponse items(const V3ItemsRequest& r, std::int64_t b) override { return inner_->items(r, b); }
  V3ChangesResponse changes(const V3ChangesRequest& r, std::int64_t b) override { return inner_->changes(r, b); }
  V3RevalidateResponse revalidate(const V3RevalidateRequest& r) override { return inner_->revalidate(r); }
  V3SearchResponse search(const V3SearchRequest& r, std::int64_t b) override { return inner_->search(r, b); }
  std::filesystem::path originURL(const ItemID& itemID) override { return inner_->originURL(itemID); }

  // `entered` opens when the first mutation arrives, `release` when the test lets it go on. A
  // latch cannot be reset, so one PausingIndex pauses once.
  std::latch entered{1};
  std::latch release{1};

 protected:
  void runLocked(const std::vector<ItemID>& folders, const std::function<void(AgentIndexMutation&)>& body) override {
    // exchange returns the old value, so exactly one caller sees false and waits, even when
    // mutations arrive on several threads; later ones pass straight through.
    if (!paused_.exchange(true)) {
      // Has to come before the wait: the test blocks on `entered` and opens `release` only
      // afterwards, so the other order would hang both threads.
      entered.count_down();
      release.wait();
    }
    // The inner index is asked to mutate only after the pause, so the test can still read it while
    // the first commit is held.
    inner_->mutate(folders, [&](AgentIndexMutation& mutation) { body(mutation); });
  }

 private:
  std::shared_ptr<InMemoryAgentItemIndex> inner_;
  std::atomic<bool> paused_{false};
};

TEST_F(Loopback, ASecondCommitWhileTheFirstRunsIsRefusedAndAFailedCommitCanBeSentAgain) {
  const auto pausing = std::make_shared<PausingIndex>(index);
  // A second transport with its own uploads, but over the fixture's index, so results can be
  // checked through `index`.
  V3LoopbackTransport paused(pausing);
  const auto commitVia = [&](const std::string& uploadID) {
    return paused.send<V3MutationEffect>(V3Route::uploadCommit, V3UploadCommitRequest{uploadID, sha256Hex("")});
  };
  const auto uploadID = paused.send<V3UploadStartResponse>(V3Route::uploadStart,
                                                           V3UploadStartRequest{.parentID = root, .name = "once.txt", .size = 0})
                            .uploadID;
  // std::launch::async forces a thread of its own. A deferred task would not start before
  // first.get(), and entered.wait() below would block forever.
  auto first = std::async(std::launch::async, [&] { return commitVia(uploadID); });
  // From here on the first commit is known to be inside its mutation, so the second one overlaps
  // it without relying on timing.
  pausing->entered.wait();
  // The second commit is turned away at once instead of waiting; if it waited for the first, the
  // test could not reach the release below.
  EXPECT_EQ(refusal([&] { commitVia(uploadID); }), V3Error(V3ErrorCode::notFound));
  pausing->release.count_down();
  EXPECT_TRUE(index->contains(first.get().itemID));
  // One child proves that the refused commit created nothing of its own.
  EXPECT_EQ(index->childIDs(root).size(), 1u);

  // A refused mutation clears the mark: once the name is free, the same commit goes through.
  const auto again = paused.send<V3UploadStartResponse>(V3Route::uploadStart,
                                                        V3UploadStartRequest{.parentID = root, .name = "once.txt", .size = 0})
                         .uploadID;
  // start accepted the name although "once.txt" already exists; the clash shows up when the commit
  // mutates the index.
  EXPECT_EQ(refusal([&] { commitVia(again); }), V3Error(V3ErrorCode::nameExists));
  doublestest::deleted(*index, index->childIDs(root).front());
  EXPECT_EQ(commitVia(again).item->name, "once.txt");
}

}  // namespace v3_loopback_transport_test
}  // namespace kestrova
