/*
 * Exercises content replacement through two set-ups: a saved provider snapshot with an operations
 * journal, and an item index that runs mutation bodies on the spot. Requests go to
 * `LanFileReplacement`, and `answer` folds a response or a thrown route error into one status and
 * body, so refusals and successes are compared alike. `Replacement` wires origins, writes and
 * uploads to one clock, so an upload staged through `parts.uploads` is the one a later commit
 * finds. Most tests then look at the disk as well as the answer: file contents, leftover names,
 * staging files and recorded changes.
 */
#include "agent/files/LanFileReplacement.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <fstream>
#include <string>
#include <vector>

#include "FileRouteFixtures.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "core/files/DirectLanConflictResult.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanFileMutationResult.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/files/FakeVolumeSpace.h"
#include "platform/files/RootDirectories.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace lan_file_replacement_test {

namespace fs = std::filesystem;
using testing::readFile;

// SHA-256 of "old contents".
constexpr std::string_view oldHash = "f726aa6fad8d88087929664b2f5cc7095d440fabc943f777697caae8475f7945";

// What a request came to, whether it returned a response or threw a route error; for an error the
// body is its message.
struct Answer {
  int status = 0;
  std::string body;
};

template <class Call>
Answer answer(Call&& call) {
  // Only route errors are folded in. Another exception passes through and fails the test, so an
  // unexpected failure cannot be mistaken for a refusal.
  try {
    const HTTPResponse response = call();
    return Answer{response.status, std::string(response.body.begin(), response.body.end())};
  } catch (const LanFileAPIServerRouteError& error) {
    return Answer{error.status(), error.message()};
  }
}

// Directory iteration has no set order, so the names are sorted. Compared with an exact list, the
// result shows up a temporary file left beside the target.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes in place, as another program would: same inode, new size, times and status change.
void overwrite(const fs::path& file, const std::string& text) {
  // Writing sets a new modification time, so a test that needs a known one calls `setModified`
  // after this, not before.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets access and modification time alike. It has to return void, because a fatal gtest assertion
// leaves the function with a plain `return`. Nanoseconds must stay below 1'000'000'000, or
// `utimensat` fails.
void setModified(const fs::path& file, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

HTTPRequest putRequest(const std::string& body, std::optional<std::string> base = std::nullopt) {
  HTTPRequest request;
  request.method = "PUT";
  request.body = bytesOf(body);
  // An absent base sends no header at all, while an empty string sends an empty header; the tests
  // cover both.
  if (base) request.headers["x-kestrova-base-content-hash"] = *base;
  return request;
}

// A commit has no body: the bytes are already staged, and the header states how many there should
// be.
HTTPRequest commitRequest(std::int64_t total) {
  HTTPRequest request;
  request.method = "POST";
  request.headers["x-kestrova-upload-total-bytes"] = std::to_string(total);
  return request;
}

// The whole upload in a single chunk: offset 0 and a total equal to the body, so the staging is
// complete after one request.
HTTPRequest chunkRequest(const std::string& body) {
  HTTPRequest request = putRequest(body);
  request.headers["x-kestrova-upload-offset"] = "0";
  request.headers["x-kestrova-upload-total-bytes"] = std::to_string(body.size());
  return request;
}

// The parts of a replacement over one served folder; `origins` decides the form.
struct Replacement {
  // Uploads keep a pointer to this object's own clock, so a `Replacement` should stay where it was
  // built and outlive what it made. The volume reports 2^40 bytes free, enough that the few bytes
  // staged here are not refused for space. A null cache and an empty journal give the indexed
  // set-up; the snapshot tests pass both.
  Replacement(LanFileOriginsOptions originOptions, const fs::path& snapshotDirectory,
              std::shared_ptr<ProviderSnapshotCache> cache, std::optional<fs::path> journal)
      : origins(std::make_shared<LanFileOrigins>(std::move(originOptions))),
        writes(std::make_shared<LanFileWrites>(
            LanFileWritesOptions{snapshotDirectory, std::move(cache), std::move(journal), nullptr, false})),
        uploads(std::make_shared<LanFileUploads>(
            LanFileUploadsOptions{.uploadsFolder = snapshotDirectory / "uploads",
                                  .uploadLocks = std::make_shared<UploadLockTable>(),
                                  .volumeSpace = std::make_shared<FakeVolumeSpace>(std::int64_t(1) << 40),
                                  .clock = &clock})) {}

  // Each call gives a new replacement over the same shared parts. `beforeSwap` is handed the
  // origin path between the base check and the swap, which lets a test play another writer at that
  // moment.
  LanFileReplacement make(std::function<void(const fs::path&)> beforeSwap = nullptr) {
    return LanFileReplacement(LanFileReplacementOptions{origins, writes, uploads, &clock, std::move(beforeSwap)});
  }

  // Declared first, so it is built before the uploads that are given its address and destroyed
  // after this object's hold on them ends.
  FakeClock clock;
  std::shared_ptr<LanFileOrigins> origins;
  std::shared_ptr<LanFileWrites> writes;
  std::shared_ptr<LanFileUploads> uploads;
};

// Replacement over a snapshot: one item, `f1`, whose record agrees with the file on disk in size
// (12 bytes), hash and modification time.
class SnapshotReplace : public ::testing::Test {
 protected:
  SnapshotReplace() {
    // The members below are already built when this body runs, so the replacement exists before
    // the snapshot is saved. The time is set after the write, which would otherwise change it, and
    // the same value goes into the record.
    file = served.home.write("Served/a.txt", "old contents");
    setModified(file, modifiedSeconds, 0);
    served.add(served.item("f1", served.rootItemID.rawValue(), "a.txt", ItemKind::file, 12, std::string(oldHash),
                           dates::fromWholeSeconds(modifiedSeconds)));
    served.save();
  }

  Answer replace(HTTPRequest request) {
    return answer([&] { return replacement.replaceContentResponse(ItemID("f1"), request); });
  }

  // A whole second, so that a case can move the file's time by an exact fraction from it.
  static constexpr std::int64_t modifiedSeconds = 1'700'000'000;
  testing::ServedSnapshot served;
  fs::path file;
  // Declared ahead of `parts`, which takes the path in its initialiser; `replacement` comes last
  // because it is made from `parts`.
  fs::path journal = served.home / "state" / "sync-operations.jsonl";
  Replacement parts{served.originOptions(), served.snapshotDirectory, served.cache, journal};
  LanFileReplacement replacement = parts.make();
};

TEST_F(SnapshotReplace, WritesTheFileBumpsTheGenerationAndJournalsOneChange) {
  // Without a base version the write is unconditional.
  const Answer done = replace(putRequest("new!"));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(readFile(file), "new!");
  EXPECT_EQ(done.body.find("authorizedDeviceID"), std::string::npos) << "a bearer request names no device";
  // The indexed form answers with an `effect` object; the snapshot form must leave the key out
  // altogether.
  EXPECT_EQ(done.body.find("effect"), std::string::npos);
  const auto result = Json::decode<DirectLanFileMutationResult>(done.body, directLanFileResultFormat());
  // SHA-256 of "new!".
  EXPECT_EQ(result.contentHash, "bdd1e524e5c90bee91a4f1ac4a087ca0012e36235ab24b5136d2a6388e7ad58b");
  EXPECT_EQ(result.size, 4);

  // Loaded afresh from the directory rather than read through the cache, so this shows that the
  // change was saved.
  const auto stored = ProviderSnapshot::load(served.snapshotDirectory);
  EXPECT_EQ(stored.item(ItemID("f1"))->generation, SyncGeneration(2));
  EXPECT_EQ(stored.item(ItemID("f1"))->contentHash, result.contentHash);
  // A second queue over the same path reads what reached the file, not what the writing side holds
  // in memory.
  const auto operations = ProviderSnapshotOperationQueue(journal).readAll();
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].type, OperationType::modify);
  EXPECT_EQ(operations[0].itemID, ItemID("f1"));
  // The swap must leave no temporary file next to the target.
  EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"a.txt"});
}

// A base is either a weak tag, `weak-v1:<size>:<seconds>`, or a content hash. One that cannot be
// parsed is a conflict and not a bad request, and in either case the file keeps its bytes.
TEST_F(SnapshotReplace, BaseVersionsDecideWhetherTheWriteGoesAhead) {
  struct Case {
    std::optional<std::string> base;
    std::int64_t modifiedNanoseconds;  // past modifiedSeconds, set before the request
    int status;
    std::string reason;
  };
  const std::string weak = "weak-v1:12:" + std::to_string(modifiedSeconds);
  std::string upperHash(oldHash);
  // `toupper` is undefined for negative values, hence the cast to unsigned char first. Digits pass
  // through unchanged.
  for (auto& c : upperHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The weak tag's time may differ from the file's by less than one second either way: a file 0.9
  // s later than the tag passes, one 1.0 s later does not, and a tag 0.9 s ahead of the file
  // passes. The lowest 64-bit number is there because subtracting it from the file's time would
  // overflow; it must come out as an ordinary conflict. Hashes are compared with case, so the
  // upper-case one conflicts, and an empty base counts as none.
  const Case cases[] = {
      {std::nullopt, 0, 200, ""},
      {"", 0, 200, ""},
      {weak, 900'000'000, 200, ""},
      {weak, 1'000'000'000, 409, "file size or modification date changed before write"},
      {"weak-v1:12:" + std::to_string(modifiedSeconds + 1), 100'000'000, 200, ""},
      {"weak-v1:13:" + std::to_string(modifiedSeconds), 0, 409, "file size or modification date changed before write"},
      {"weak-v1:12", 0, 409, "file size or modification date changed before write"},
      {"weak-v1:12:x", 0, 409, "file size or modification date changed before write"},
      {"weak-v1:12:-9223372036854775808", 0, 409, "file size or modification date changed before write"},
      {upperHash, 0, 409, "content hash changed before write"},
      {std::string(oldHash), 0, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("(none)"));
    // Puts back what an earlier row replaced. The snapshot record is not put back, so the last row
    // gets its 200 only if the base is compared with the bytes on disk and not with the recorded
    // hash.
    overwrite(file, "old contents");
    // Splits the offset into whole seconds and a remainder: 1'000'000'000 becomes one second and 0
    // ns, 900'000'000 stays 0 s and 900'000'000 ns.
    setModified(file, modifiedSeconds + c.modifiedNanoseconds / 1'000'000'000, c.modifiedNanoseconds % 1'000'000'000);
    const Answer done = replace(putRequest("replaced", c.base));
    EXPECT_EQ(done.status, c.status) << done.body;
    if (c.status == 200) {
      EXPECT_EQ(readFile(file), "replaced");
      continue;
    }
    EXPECT_EQ(readFile(file), "old contents");
    const auto conflict = Json::decode<DirectLanConflictResult>(done.body, directLanFileResultFormat());
    EXPECT_EQ(conflict.reason, c.reason);
    EXPECT_EQ(conflict.itemID, ItemID("f1"));
    // The base comes back exactly as it was sent, even when malformed or in upper case.
    EXPECT_EQ(conflict.baseContentHash, c.base);
    // The current hash is reported for weak-tag conflicts too, although the tag itself carries no
    // hash.
    EXPECT_EQ(conflict.currentContentHash, std::string(oldHash));
  }
}

TEST_F(SnapshotReplace, CommitsAStagedUploadOnceAndRefusesMissingItems) {
  // "staged bytes" is 12 bytes long, which is the total that the commits below announce.
  HTTPRequest chunk = chunkRequest("staged bytes");
  ASSERT_EQ(parts.uploads->receiveUploadChunkResponse("up-1", chunk).status, 200);

  HTTPRequest conflicting = commitRequest(12);
  // Well formed as a hash but not the hash of the file, so the commit fails on its base and not on
  // its staging.
  conflicting.headers["x-kestrova-base-content-hash"] = std::string(64, 'a');
  EXPECT_EQ(answer([&] { return replacement.commitReplaceUploadResponse(ItemID("f1"), "up-1", conflicting); }).status,
            409);
  EXPECT_TRUE(fs::exists(parts.uploads->uploadStagingURL("up-1"))) << "kept for another try";

  HTTPRequest commit = commitRequest(12);
  // No base this time, so the same staged bytes go in unconditionally.
  const Answer done = answer([&] { return replacement.commitReplaceUploadResponse(ItemID("f1"), "up-1", commit); });
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(readFile(file), "staged bytes");
  EXPECT_FALSE(fs::exists(parts.uploads->uploadStagingURL("up-1")));
  EXPECT_EQ(ProviderSnapshot::load(served.snapshotDirectory).item(ItemID("f1"))->size, 12);
  // Success consumed the staging file, so repeating the commit finds no upload instead of writing
  // the file a second time.
  const Answer again = answer([&] { return replacement.commitReplaceUploadResponse(ItemID("f1"), "up-1", commit); });
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "upload not found");

  // The snapshot still lists `f1`. With its file gone from the disk the answer is 404, and the
  // file is not created anew.
  fs::remove(file);
  const Answer vanished = replace(putRequest("x"));
  EXPECT_EQ(vanished.status, 404);
  EXPECT_EQ(vanished.body, "item not found");
  EXPECT_EQ(answer([&] {
              HTTPRequest request = putRequest("x");
              return replacement.replaceContentResponse(served.rootItemID, request);
            }).status,
            404)
      << "a folder has no content to replace";
}

// Runs mutation bodies for real, recording replaced content with an effect of sequence 7.
class SwappingIndex final : public AgentItemIndex, private AgentIndexMutation {
 public:
  // Reads are passed on to the wrapped index, which is not told of replacements; only the counter
  // below shows that one was recorded.
  explicit SwappingIndex(std::shared_ptr<AgentItemIndex> records) : records_(std::move(records)) {}
  V3HelloResponse hello() override { return records_->hello(); }
  V3ListResponse list(const V3ListRequest& r, std::int64_t m) override { return records_->list(r, m); }
  V3ItemsResponse items(const V3ItemsRequest& r, std::int64_t m) override { return records_->items(r, m); }
  V3ChangesResponse changes(const V3ChangesRequest& r, std::int64_t m) override { return records_->changes(r, m); }
  V3RevalidateResponse revalidate(const V3RevalidateRequest& r) override { return records_->revalidate(r); }
  V3SearchResponse search(const V3SearchRequest& r, std::int64_t m) override { return records_->search(r, m); }
  fs::path originURL(const ItemID& itemID) override { return records_->originURL(itemID); }

  // Counts accepted records only; a refused one leaves it unchanged. It keeps growing over a test,
  // so cases compare it with its value beforehand.
  int replacements = 0;
  // The next record is refused once the body's swap is done, as an index closed to changes while it
  // is replaced refuses it.
  bool refuseNextRecord = false;

 protected:
  void runLocked(const std::vector<ItemID>&, const std::function<void(AgentIndexMutation&)>& body) override {
    // Ignores the item list and takes no lock. The object itself serves as the mutation, and an
    // exception from the body reaches the caller unchanged.
    body(*this);
  }

 private:
  V3MutationEffect created(const ItemID&, const std::string&, V3ItemKind, const fs::path&) override {
    // Creating, moving and deleting have no part in a replacement, so these overrides throw. A
    // replace that strayed into one would fail its test.
    throw V3Error(V3ErrorCode::internalError);
  }
  V3MutationEffect replacedContent(const ItemID& itemID, const fs::path&) override {
    // `exchange` clears the flag as it reads it, so exactly one record is refused and the next
    // attempt goes through. A test can also read the cleared flag as proof that the replace got as
    // far as recording.
    if (std::exchange(refuseNextRecord, false)) {
      throw V3Error(V3ErrorCode::rootUnavailable, std::nullopt, "index restarting");
    }
    ++replacements;
    // The sequence is a fixed number, since the tests look only for the presence of an effect.
    return V3MutationEffect{.op = V3ChangeOp::updated, .itemID = itemID, .seq = 7};
  }
  V3MutationEffect moved(const ItemID&, const ItemID&, const std::string&) override {
    throw V3Error(V3ErrorCode::internalError);
  }
  V3MutationEffect deleted(const ItemID&) override { throw V3Error(V3ErrorCode::internalError); }

  std::shared_ptr<AgentItemIndex> records_;
};

// Replacement over an item index, with neither a snapshot cache nor a journal. Tests make their
// own `LanFileReplacement`, because some need the hook before the swap.
class IndexedReplace : public ::testing::Test {
 protected:
  IndexedReplace() {
    file = tree.home / "Indexed" / "a.txt";
    tree.file("f1", "a.txt", "old contents");
    setModified(file, modifiedSeconds, 0);
  }

  // Swaps the tree's index for the counting one and keeps the tree's other options. The lambda
  // holds its own shared pointer, so the index lives as long as the options do.
  LanFileOriginsOptions originOptions() {
    auto options = tree.originOptions();
    options.itemIndex = [index = index] { return index; };
    return options;
  }

  Answer replace(LanFileReplacement& replacement, HTTPRequest request) {
    return answer([&] { return replacement.replaceContentResponse(ItemID("f1"), request); });
  }

  static constexpr std::int64_t modifiedSeconds = 1'700'000'000;
  testing::IndexedTree tree;
  fs::path file;
  // Must come after `tree`, which it wraps, and before `parts`, whose initialiser calls
  // `originOptions()` and copies this pointer.
  std::shared_ptr<SwappingIndex> index = std::make_shared<SwappingIndex>(tree.index);
  Replacement parts{originOptions(), tree.home.folder("snap"), nullptr, std::nullopt};
};

TEST_F(IndexedReplace, AnswersWithTheEffectAndTheLegacyConflictBody) {
  auto replacement = parts.make();
  const std::string weak = "weak-v1:12:" + std::to_string(modifiedSeconds);
  struct Case {
    std::optional<std::string> base;
    std::int64_t modifiedNanoseconds;
    std::string expected;  // the whole conflict body, or empty for a write
  };
  std::string upperHash(oldHash);
  for (auto& c : upperHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same under-one-second tolerance as in the snapshot form, but a shorter conflict body: a
  // failed weak tag gives `metadataChanged`, a failed hash `contentChanged`. The body is compared
  // as a whole string, so an added key or another key order fails too.
  const Case cases[] = {
      {std::nullopt, 0, ""},
      {weak, 900'000'000, ""},
      {weak, 1'000'000'000, R"({"reason":"metadataChanged","status":"conflict"})"},
      {"weak-v1:twelve:0", 0, R"({"reason":"metadataChanged","status":"conflict"})"},
      {upperHash, 0, R"({"reason":"contentChanged","status":"conflict"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("(none)"));
    overwrite(file, "old contents");
    setModified(file, modifiedSeconds + c.modifiedNanoseconds / 1'000'000'000, c.modifiedNanoseconds % 1'000'000'000);
    const int before = index->replacements;
    const Answer done = replace(replacement, putRequest("replaced", c.base));
    if (c.expected.empty()) {
      EXPECT_EQ(done.status, 200) << done.body;
      EXPECT_EQ(readFile(file), "replaced");
      // Searched for in the raw JSON, so that the effect must be an object and not null.
      EXPECT_NE(done.body.find(R"("effect":{)"), std::string::npos) << done.body;
      EXPECT_EQ(done.body.find("authorizedDeviceID"), std::string::npos);
      EXPECT_EQ(index->replacements, before + 1);
    } else {
      EXPECT_EQ(done.status, 409);
      EXPECT_EQ(done.body, c.expected);
      EXPECT_EQ(readFile(file), "old contents");
      EXPECT_EQ(index->replacements, before);
    }
    // Checked after conflicts as well as writes: a refused replace must clean up after itself too.
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(IndexedReplace, AFileChangedBetweenCheckAndSwapIsAConflictThatKeepsTheOtherWritersBytes) {
  // The hook stands in for a writer who gets in after the check. It runs on both replaces below,
  // so the second one also finds the file freshly changed.
  auto replacement = parts.make([](const fs::path& origin) { overwrite(origin, "the other writer"); });
  // The base matches when it is checked, since the file still holds "old contents". The conflict
  // can therefore come only from looking again around the swap.
  const Answer checked = replace(replacement, putRequest("mine", std::string(oldHash)));
  EXPECT_EQ(checked.status, 409);
  EXPECT_EQ(checked.body, R"({"reason":"contentChanged","status":"conflict"})");
  EXPECT_EQ(readFile(file), "the other writer");
  EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"a.txt"}) << "no temporary file left";
  EXPECT_EQ(index->replacements, 0);

  // Without a base version the phone asked to overwrite whatever is there.
  const Answer unconditional = replace(replacement, putRequest("mine"));
  EXPECT_EQ(unconditional.status, 200);
  EXPECT_EQ(readFile(file), "mine");
}

TEST_F(IndexedReplace, CommitsAStagedUploadAndDropsItOnlyOnSuccess) {
  auto replacement = parts.make();
  HTTPRequest chunk = chunkRequest("staged bytes");
  ASSERT_EQ(parts.uploads->receiveUploadChunkResponse("up-1", chunk).status, 200);
  HTTPRequest stale = commitRequest(12);
  // Claims a size of 1 for a file of 12 bytes, so the commit is a conflict and the staged bytes
  // must survive it.
  stale.headers["x-kestrova-base-content-hash"] = "weak-v1:1:1";
  EXPECT_EQ(answer([&] { return replacement.commitReplaceUploadResponse(ItemID("f1"), "up-1", stale); }).status, 409);
  EXPECT_TRUE(fs::exists(parts.uploads->uploadStagingURL("up-1")));

  HTTPRequest commit = commitRequest(12);
  const Answer done = answer([&] { return replacement.commitReplaceUploadResponse(ItemID("f1"), "up-1", commit); });
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(readFile(file), "staged bytes");
  EXPECT_FALSE(fs::exists(parts.uploads->uploadStagingURL("up-1")));
  // The staging file went with the successful commit, so there is nothing left to commit.
  EXPECT_EQ(answer([&] { return replacement.commitReplaceUploadResponse(ItemID("f1"), "up-1", commit); }).status, 404);
}

// A replace whose swap reached the disk when the index refused its record is told as the index
// being away; asked again, it finds its own bytes in place and is recorded as done, never a
// conflict with itself. Bytes other than its own are still a conflict.
TEST_F(IndexedReplace, AReplaceWhoseRecordWasRefusedAfterItsSwapIsDoneWhenAskedAgain) {
  auto replacement = parts.make();
  const std::string weak = "weak-v1:12:" + std::to_string(modifiedSeconds);
  struct Case {
    const char* what;
    // A callable, so that the second attempt sends the same request again with the same, by then
    // outdated, base.
    std::function<Answer()> send;
    std::string contents;
  };
  // Staged once, ahead of the loop: the third case sends its commit twice, so the staging file has
  // to survive the refused one.
  HTTPRequest chunk = chunkRequest("staged bytes");
  ASSERT_EQ(parts.uploads->receiveUploadChunkResponse("up-1", chunk).status, 200);
  const Case cases[] = {
      {"on a content hash", [&] { return replace(replacement, putRequest("by hash", std::string(oldHash))); }, "by hash"},
      {"on a weak tag", [&] { return replace(replacement, putRequest("by weak tag", weak)); }, "by weak tag"},
      {"a staged upload",
       [&] {
         HTTPRequest commit = commitRequest(12);
         commit.headers["x-kestrova-base-content-hash"] = std::string(oldHash);
         return answer([&] { return replacement.commitReplaceUploadResponse(ItemID("f1"), "up-1", commit); });
       },
       "staged bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    overwrite(file, "old contents");
    setModified(file, modifiedSeconds, 0);
    const int before = index->replacements;
    // Armed for the first attempt only, as the index clears it on use.
    index->refuseNextRecord = true;
    const Answer refused = c.send();
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body, "index unavailable");
    ASSERT_FALSE(index->refuseNextRecord) << "the replace never came to its record";
    // The 503 tells of the missing record; the new bytes are already in the file.
    EXPECT_EQ(readFile(file), c.contents);

    // The base no longer fits the file: "by weak tag" is 11 bytes where the tag says 12, and the
    // old hash does not match either. The answer is still 200, because the file holds the very
    // bytes being sent.
    const Answer again = c.send();
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(again.body.find(R"("effect":{)"), std::string::npos) << again.body;
    EXPECT_EQ(readFile(file), c.contents);
    // One record for the two attempts together: the refused one did not count and the repeat did.
    EXPECT_EQ(index->replacements, before + 1);
    EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"a.txt"}) << "no temporary file left";
  }
  EXPECT_FALSE(fs::exists(parts.uploads->uploadStagingURL("up-1"))) << "committed at last";

  // Its own bytes a moment ago, another writer's now: the conflict stands.
  overwrite(file, "old contents");
  index->refuseNextRecord = true;
  EXPECT_EQ(replace(replacement, putRequest("mine", std::string(oldHash))).status, 503);
  // "theirs" matches neither the base nor the "mine" being sent, so nothing marks it as the result
  // of the earlier attempt.
  overwrite(file, "theirs");
  const Answer conflicted = replace(replacement, putRequest("mine", std::string(oldHash)));
  EXPECT_EQ(conflicted.status, 409);
  EXPECT_EQ(conflicted.body, R"({"reason":"contentChanged","status":"conflict"})");
  EXPECT_EQ(readFile(file), "theirs");
}

// A weak tag that fails on a file of another size than the new bytes is a conflict without reading
// the file: a file of another size cannot hold the phone's own bytes. Here the file grew to a
// sparse terabyte, which a read would take minutes over (and the timed read would give up on).
TEST_F(IndexedReplace, AWeakTagFailingOnAFileOfAnotherSizeIsAConflictWithoutReadingIt) {
  auto replacement = parts.make();
  const std::string weak = "weak-v1:12:" + std::to_string(modifiedSeconds);
  // The file is now 2^40 bytes against the tag's 12, while the new content, "replaced", has 8. The
  // sizes alone settle both questions: the base fails, and the file cannot already hold the new
  // bytes.
  fs::resize_file(file, std::uintmax_t{1} << 40);
  struct ReadEnds {  // whatever happens: a read under way then ends at once
    fs::path file;
    ~ReadEnds() { fs::resize_file(file, 0); }
  } readEnds{file};
  // `launch::async` forces a separate thread. With a deferred task `wait_for` would return at once
  // without running anything, and the time limit would mean nothing.
  auto replaced = std::async(std::launch::async, [&] {
    try {
      return replace(replacement, putRequest("replaced", weak));
    } catch (const std::exception& failure) {
      // Status 0 matches no expected answer, so a failure shows its text in the assertion below
      // instead of being thrown again by `get()`.
      return Answer{0, failure.what()};
    }
  });
  const bool answered = replaced.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Emptying the file ends a read in progress, so that `get()` below can return. This is also why
  // the next check is an EXPECT: the task must still be collected.
  if (!answered) fs::resize_file(file, 0);
  EXPECT_TRUE(answered) << "the file was read to tell the conflict";
  const Answer conflicted = replaced.get();
  EXPECT_EQ(conflicted.status, 409) << conflicted.body;
  EXPECT_EQ(conflicted.body, R"({"reason":"metadataChanged","status":"conflict"})");
  EXPECT_EQ(index->replacements, 0);
}

// With the served folder held as the runtime holds it: a file turned into a link, or whose folder on
// the way was turned into one, is not found; nothing is written through the link.
TEST_F(IndexedReplace, AFileTurnedIntoALinkOrReachedThroughOneIsNotFound) {
  // The held roots are shared by the whole process, so the guard below lets them go however the
  // test ends; otherwise later tests would run with this folder held.
  RootDirectories::shared().hold({tree.root.string()});
  struct HeldRootLetGo {
    ~HeldRootLetGo() { RootDirectories::shared().hold({}); }
  } letGo;
  tree.file("f2", "docs/b.txt", "b");
  // The target lies under `Indexed`, just as `a.txt` does, so a refusal has to come from the link
  // itself and not from the target being outside that folder.
  const fs::path elsewhere = tree.home.write("Indexed/elsewhere/a.txt", "elsewhere");
  // Gives `docs/b.txt` something to resolve to once `docs` is a link to this folder. Without it
  // the 404 could come simply from a missing file.
  tree.home.write("Indexed/elsewhere/b.txt", "elsewhere");
  auto replacement = parts.make();
  struct Case {
    const char* what;
    std::string itemID;
    // Run once per case, before both of its requests; the changes stay in place for the cases that
    // follow.
    std::function<void()> turn;
  };
  const Case cases[] = {
      {"the file a link", "f1",
       [&] {
         fs::remove(file);
         fs::create_symlink(elsewhere, file);
       }},
      {"its folder a link", "f2",
       [&] {
         // The real folder is moved aside first, as a link cannot be made under a name still in
         // use.
         fs::rename(tree.root / "docs", tree.root / "docs.away");
         fs::create_directory_symlink(elsewhere.parent_path(), tree.root / "docs");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.turn();
    // Tried with and without a base, so that the path that checks a hash and the one that does not
    // must both refuse. The hash does not match what the links lead to, yet the answer is 404 and
    // not 409: being not found comes before the comparison.
    for (const bool conditional : {false, true}) {
      const Answer refused = answer([&] {
        HTTPRequest request = putRequest("new", conditional ? std::optional<std::string>(oldHash) : std::nullopt);
        return replacement.replaceContentResponse(ItemID(c.itemID), request);
      });
      EXPECT_EQ(refused.status, 404) << refused.body;
      EXPECT_EQ(refused.body, "item not found");
    }
    EXPECT_EQ(readFile(elsewhere), "elsewhere");
    EXPECT_EQ(readFile(elsewhere.parent_path() / "b.txt"), "elsewhere");
  }
  EXPECT_EQ(index->replacements, 0);
}

// A bearer request yields no device. One with the direct transport headers yields the sender's
// identifier, not the recipient's.
TEST(ReplacementDevice, OnlyADirectTransportRequestNamesItsSender) {
  HTTPRequest bearer;
  bearer.headers["authorization"] = "Bearer token";
  EXPECT_FALSE(LanFileReplacement::authorizedDeviceID(bearer));

  HTTPRequest direct;
  direct.headers = {{"x-kestrova-transport", "direct-v1"},
                    {"x-kestrova-session-id", "session-1"},
                    {"x-kestrova-sender-device-id", "phone-1"},
                    {"x-kestrova-recipient-device-id", "mac-1"},
                    {"x-kestrova-sequence", "3"}};
  EXPECT_EQ(LanFileReplacement::authorizedDeviceID(direct), "phone-1");
}

}  // namespace lan_file_replacement_test
}  // namespace kestrova
