/*
 * Replaces a stored file through the engine against a loopback agent and checks the chunks sent,
 * the progress pairs reported and the session record left under the upload key. Tests steer the
 * agent through `intercept`, which either answers a request itself or returns nullopt to leave it
 * to the loopback. An interrupted upload is made with replaceUntil, and the next replace then
 * resumes, restarts or drops the record it kept. Sent requests and progress pile up over a test,
 * so one that uploads several times has to allow for what earlier calls left.
 */
#include <gtest/gtest.h>

#include "core/v3/V3Error.h"
#include "core/v3/V3UploadStartResponse.h"
#include "phone/v3client/V3ClientError.h"
#include "EngineWritesFixture.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace v3_provider_engine_uploads_test {

using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Replacements of one stored file, which run the engine's resumable upload under the key
// "replace:" + the file's ID.
struct EngineUploads : v3clienttest::EngineWrites {
  std::unique_ptr<V3ProviderEngine> engine = makeEngine();
  ItemID fileID = index->seedChildren(root, {"a.bin"}, V3ItemKind::file).front();
  // Declared after fileID because members are initialised in declaration order. It must equal the
  // key the engine stores under: with another one the checks that no record is left would pass
  // without proving anything.
  std::string key = "replace:" + fileID.rawValue();
  // (confirmed, total) pairs in the order reported, filled by replace() alone; replaceUntil passes
  // its own callback and leaves this untouched.
  Progress progress;

  void SetUp() override { listAll(*engine, root); }

  V3MutationOutcome replace(const std::filesystem::path& path, std::stop_token stop = {}) {
    return engine->replaceContents(fileID, path, [this](std::int64_t done, std::int64_t total) {
      progress.emplace_back(done, total);
    }, stop);
  }

  // Replaces, asking to stop once the agent confirmed `stopAfter` bytes; the call must fail cancelled.
  void replaceUntil(const std::filesystem::path& path, std::int64_t stopAfter) {
    std::stop_source stopSource;
    try {
      engine->replaceContents(fileID, path, [&](std::int64_t done, std::int64_t) {
        // Asked from inside the progress callback, so the stop falls right after a confirmed
        // chunk. With stopAfter 524'288 the opening report of 0 passes by and the report after the
        // first full chunk triggers it.
        if (done >= stopAfter) stopSource.request_stop();
      }, stopSource.get_token());
      // FAIL returns from this helper, not from the test that called it, so callers check the kept
      // record themselves before using it.
      FAIL() << "the upload was not stopped";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::cancelled);
    }
  }

  // The agent names `chunkSize` in place of its own.
  void agentNamesChunkSize(std::int64_t chunkSize) {
    // Overwrites whatever intercept was set. A test that needs a second rule copies this one first
    // and calls the copy for requests it does not answer.
    intercept = [this, chunkSize](V3Route route, ByteView body) -> std::optional<Bytes> {
      if (route != V3Route::uploadStart) return std::nullopt;
      // The loopback really handles the start, so its session exists and accepts the chunks that
      // follow; just the chunk size in the answer is changed.
      auto answer = V3Protocol::decode<V3Response<V3UploadStartResponse>>(loopback->exchange(route, body, {}));
      answer.result->chunkSize = chunkSize;
      return V3Protocol::encode(answer);
    };
  }

  // Covers the whole test, resent chunks and earlier uploads included, in the order sent.
  std::vector<std::int64_t> chunkOffsets() const {
    std::vector<std::int64_t> offsets;
    for (const auto& chunk : chunksSent()) offsets.push_back(chunk.offset);
    return offsets;
  }
};

TEST_F(EngineUploads, AnEmptyFileIsStartedAndCommittedWithoutAChunk) {
  const auto outcome = replace(writeFile("empty", {}));
  EXPECT_EQ(outcome.outcome, V3MutationOutcome::Case::applied);
  EXPECT_EQ(sent(V3Route::uploadStart), 1u);
  EXPECT_EQ(sent(V3Route::uploadChunk), 0u);
  EXPECT_EQ(sent(V3Route::uploadCommit), 1u);
  // One report comes before any chunk and one closes the upload, so even an empty file gives two
  // pairs.
  EXPECT_EQ(progress, (Progress{{0, 0}, {0, 0}}));
  EXPECT_FALSE(sessions->load(key));
}

// The length used is the smaller of the agent's size and 524'288. For 1'200'000 bytes with
// 2'000'000 named, two full chunks take 1'048'576 and leave 151'424; a file of exactly 524'288
// gives one chunk and no empty one after it.
TEST_F(EngineUploads, ChunksAreAtMostHalfAMebibyteWhateverTheAgentNamesAndTheLastIsTheRemainder) {
  struct Case {
    std::int64_t agentChunk;
    std::size_t fileSize;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {2'000'000, 1'200'000, {524'288, 524'288, 151'424}},
      {1'000, 2'500, {1'000, 1'000, 500}},
      {524'288, 524'288, {524'288}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentChunk);
    // chunksSent() keeps the chunks of earlier cases, so this case's begin at this index.
    const auto before = chunksSent().size();
    agentNamesChunkSize(c.agentChunk);
    replace(writeFile("new", patterned(c.fileSize, static_cast<std::uint8_t>(c.agentChunk))));
    const auto chunks = chunksSent();
    std::vector<std::size_t> lengths;
    for (auto it = chunks.begin() + static_cast<std::ptrdiff_t>(before); it != chunks.end(); ++it) {
      lengths.push_back(it->bytes.size());
    }
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST_F(EngineUploads, ProgressStartsAtTheAgentsCountFollowsEachChunkAndEndsWhole) {
  agentNamesChunkSize(1'000);
  replace(writeFile("new", patterned(2'500)));
  // The last pair appears twice: once for the final 500 bytes confirmed, once for the finished
  // upload.
  EXPECT_EQ(progress, (Progress{{0, 2'500}, {1'000, 2'500}, {2'000, 2'500}, {2'500, 2'500}, {2'500, 2'500}}));
}

TEST_F(EngineUploads, AStoppedUploadKeepsItsRecordAndTheNextCallGoesOnFromTheConfirmedCount) {
  const Bytes contents = patterned(1'300'000);
  const auto path = writeFile("new", contents);
  replaceUntil(path, 524'288);
  const auto kept = sessions->load(key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->receivedBytes, 524'288);
  EXPECT_EQ(kept->size, 1'300'000);
  // The stop took effect before a second chunk went out, so the agent's count and the record agree
  // on 524'288.
  EXPECT_EQ(chunkOffsets(), (std::vector<std::int64_t>{0}));
  // A cancelled upload is neither a conflict nor a change to replay later, so both lists stay
  // empty.
  EXPECT_TRUE(conflicts->recorded().empty());
  EXPECT_TRUE(queue->queued.empty());

  progress.clear();
  const auto outcome = replace(path);
  EXPECT_EQ(outcome.outcome, V3MutationOutcome::Case::applied);
  EXPECT_EQ(sent(V3Route::uploadStart), 1u);  // the first call's only
  // The second call adds the last two offsets: 524'288 to 1'048'576, then the remaining 251'424
  // bytes.
  EXPECT_EQ(chunkOffsets(), (std::vector<std::int64_t>{0, 524'288, 1'048'576}));
  EXPECT_FALSE(chunksSent()[1].restart);
  EXPECT_EQ(progress.front(), (std::pair<std::int64_t, std::int64_t>{524'288, 1'300'000}));
  EXPECT_FALSE(sessions->load(key));  // committed: the loopback checked the hash of every byte
}

TEST_F(EngineUploads, ARecordOfTheSameSizeWithOtherBytesRestartsAtZeroUnderItsUploadID) {
  // Both files have 1'300'000 bytes and differ just in the seed, so a matching size alone must not
  // let the upload go on from 524'288.
  replaceUntil(writeFile("first", patterned(1'300'000, 1)), 524'288);
  const auto stored = sessions->load(key);
  ASSERT_TRUE(stored);

  replace(writeFile("second", patterned(1'300'000, 2)));
  EXPECT_EQ(sent(V3Route::uploadStart), 1u);
  const auto chunks = chunksSent();
  // One chunk from the stopped call and three for the whole second file. Index 1 is therefore the
  // first chunk of the restart and the one that must carry the flag; index 2 continues normally.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1].offset, 0);
  EXPECT_TRUE(chunks[1].restart);
  EXPECT_EQ(chunks[1].uploadID, stored->uploadID);
  EXPECT_FALSE(chunks[2].restart);
  EXPECT_FALSE(sessions->load(key));
}

TEST_F(EngineUploads, ARecordOfAnotherSizeIsDroppedForANewUpload) {
  replaceUntil(writeFile("first", patterned(1'300'000)), 524'288);
  // Read now because the next replace discards this record.
  const auto stale = sessions->load(key)->uploadID;

  replace(writeFile("second", patterned(600'000)));
  EXPECT_EQ(sent(V3Route::uploadStart), 2u);
  const auto last = chunksSent().back();
  EXPECT_NE(last.uploadID, stale);
  // The first 0 belongs to the stopped upload; 0 and 524'288 carry the new file's 600'000 bytes.
  EXPECT_EQ(chunkOffsets(), (std::vector<std::int64_t>{0, 0, 524'288}));
}

TEST_F(EngineUploads, TheThirdAnswerThatLeavesTheOffsetEndsTheTransfer) {
  // Unmoved answers counted over the whole transfer, even with a moving answer between them.
  struct Case {
    const char* name;
    bool resumed;
    std::vector<bool> unmovedAnswers;  // per chunk request: true = answer alreadyReceived at the offset
  };
  const Case cases[] = {
      {"three in a row on a new upload", false, {true, true, true}},
      {"spread out on a new upload", false, {true, false, true, true}},
      {"three in a row on a resumed upload", true, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = writeFile("new", patterned(1'300'000));
    if (c.resumed) replaceUntil(path, 524'288);
    // Counted after replaceUntil, so the start of the interrupted upload is not mistaken for one
    // made by the call under test.
    const auto startsBefore = sent(V3Route::uploadStart);
    // Shared, because intercept holds a copy of the lambda while the test still has to see how
    // much of the script was used.
    auto script = std::make_shared<std::deque<bool>>(c.unmovedAnswers.begin(), c.unmovedAnswers.end());
    intercept = [this, script](V3Route route, ByteView body) -> std::optional<Bytes> {
      if (route != V3Route::uploadChunk || script->empty()) return std::nullopt;
      const bool unmoved = script->front();
      script->pop_front();
      if (!unmoved) return std::nullopt;
      const auto chunk = V3Protocol::decode<V3UploadChunkRequest>(body);
      // Confirming exactly the offset the chunk began at means no headway. The loopback never sees
      // this chunk, so its own count does not move either.
      return v3clienttest::answerWith(
          V3UploadChunkResponse{V3UploadChunkStatus::alreadyReceived, chunk.offset, 1'300'000});
    };
    if (c.resumed) {
      // The agent's session is given up and a new one carries the whole file.
      EXPECT_EQ(replace(path).outcome, V3MutationOutcome::Case::applied);
      EXPECT_EQ(sent(V3Route::uploadStart), startsBefore + 1);
    } else {
      // A new upload gets no second start: it fails and its record goes. A resumed one, above, may
      // have failed because of its old session, so it earns one fresh attempt.
      EXPECT_THROW(replace(path), V3ClientError);
      EXPECT_FALSE(sessions->load(key));
      EXPECT_EQ(sent(V3Route::uploadStart), startsBefore + 1);
    }
    // An answer left over would mean the transfer ended before the third unmoved answer.
    EXPECT_TRUE(script->empty());
    // The next case may begin with replaceUntil, which needs the plain loopback and no record left
    // by a case that failed.
    intercept = nullptr;
    sessions->remove(key);
  }
}

TEST_F(EngineUploads, AnOffsetMismatchMovesTheOffsetBackAndTheRecordWithIt) {
  agentNamesChunkSize(1'000);
  const auto path = writeFile("new", patterned(3'000));
  bool answered = false;
  // Copied before intercept is overwritten, so the 1'000-byte chunk size still applies. The new
  // lambda borrows locals by reference and may run only while this test body does.
  auto forward = intercept;
  intercept = [&](V3Route route, ByteView body) -> std::optional<Bytes> {
    if (route == V3Route::uploadChunk && !answered) {
      const auto chunk = V3Protocol::decode<V3UploadChunkRequest>(body);
      if (chunk.offset == 2'000) {
        answered = true;
        return v3clienttest::answerWith(V3UploadChunkResponse{V3UploadChunkStatus::offsetMismatch, 1'000, 3'000});
      }
    }
    return forward(route, body);
  };
  replace(path);
  EXPECT_EQ(chunkOffsets(), (std::vector<std::int64_t>{0, 1'000, 2'000, 1'000, 2'000}));
  // Pairs 0 to 2 report 0, 1'000 and 2'000; the fourth shows that progress goes down with the
  // offset instead of holding its highest value.
  EXPECT_EQ(progress[3], (std::pair<std::int64_t, std::int64_t>{1'000, 3'000}));
}

TEST_F(EngineUploads, TheNextChunkIsReadiedWhileOneIsInFlightAndDroppedWhenTheAgentAsksForAnother) {
  transport->readiesAhead = true;
  agentNamesChunkSize(1'000);
  const Bytes contents = patterned(4'000);
  const auto path = writeFile("new", contents);
  bool answered = false;
  auto forward = intercept;
  intercept = [&](V3Route route, ByteView body) -> std::optional<Bytes> {
    if (route == V3Route::uploadChunk && !answered) {
      const auto chunk = V3Protocol::decode<V3UploadChunkRequest>(body);
      if (chunk.offset == 2'000) {
        answered = true;
        return v3clienttest::answerWith(V3UploadChunkResponse{V3UploadChunkStatus::offsetMismatch, 1'000, 4'000});
      }
    }
    return forward(route, body);
  };
  EXPECT_EQ(replace(path).outcome, V3MutationOutcome::Case::applied);
  // Sent strictly in the agent's order; the chunk readied for 3000 while 2000 was in flight is
  // dropped when the agent asks for 1000 again, and readied anew later.
  EXPECT_EQ(chunkOffsets(), (std::vector<std::int64_t>{0, 1'000, 2'000, 1'000, 2'000, 3'000}));
  std::vector<std::int64_t> readiedOffsets;
  for (const auto& chunk : transport->readied<V3UploadChunkRequest>(V3Route::uploadChunk)) {
    readiedOffsets.push_back(chunk.offset);
    // Compares every readied chunk with the file at its own offset, so one readied again after the
    // rewind cannot carry bytes meant for another place.
    EXPECT_EQ(chunk.bytes, Bytes(contents.begin() + chunk.offset, contents.begin() + chunk.offset + 1'000));
  }
  // Seven readied against six sent: 3'000 appears twice because its first copy was dropped.
  EXPECT_EQ(readiedOffsets, (std::vector<std::int64_t>{0, 1'000, 2'000, 3'000, 1'000, 2'000, 3'000}));
  // Two on their way (the next one sent behind the one in flight) and one being readied.
  EXPECT_LE(transport->peakHeld(), 3);
}

TEST_F(EngineUploads, AnIncompleteCommitIsAnsweredByOneRewindAndASecondOneRemovesTheRecord) {
  const auto path = writeFile("new", patterned(600'000));
  const V3Error incomplete(V3ErrorCode::conflict, std::nullopt, "uploadIncomplete");
  int incompleteAnswersLeft = 1;
  intercept = [&](V3Route route, ByteView) -> std::optional<Bytes> {
    // The loopback does not see an intercepted commit, so its session stays open with the bytes it
    // has.
    if (route != V3Route::uploadCommit || incompleteAnswersLeft == 0) return std::nullopt;
    --incompleteAnswersLeft;
    return V3Protocol::encode(V3Response<V3MutationEffect>(incomplete));
  };
  EXPECT_EQ(replace(path).outcome, V3MutationOutcome::Case::applied);
  const auto offsets = chunkOffsets();
  // The rewind resends offset 0 and nothing more: the loopback still holds all 600'000 bytes, so
  // the upload goes straight from there to the second commit.
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 524'288, 0}));
  const Progress rewound{{600'000, 600'000}, {0, 600'000}};
  // Looks for the two pairs side by side, so the drop from 600'000 to 0 must be a single step.
  EXPECT_NE(std::search(progress.begin(), progress.end(), rewound.begin(), rewound.end()), progress.end());

  // The first of the two answers uses up the one rewind, the second ends the call with the agent's
  // own error.
  incompleteAnswersLeft = 2;
  try {
    replace(writeFile("other", patterned(600'000, 9)));
    FAIL() << "a second incomplete commit must fail";
  } catch (const V3Error& error) {
    EXPECT_EQ(error, incomplete);
  }
  EXPECT_FALSE(sessions->load(key));
  // A failed upload attempt is no conflict of the change: nothing is marked or recorded.
  EXPECT_TRUE(conflicts->recorded().empty());
}

}  // namespace v3_provider_engine_uploads_test
}  // namespace kestrova
