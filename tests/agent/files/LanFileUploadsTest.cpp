/*
 * Tests the staging of uploads: chunks appended to one file per upload, status reports on it, and
 * the check before a commit. The fixture gives `LanFileUploads` a fake clock, a fake volume and a
 * shared lock table, so that time, free space and contention are set by the test. Chunks arrive
 * either as a body in memory or through a `ChunkedConnection`, which can stop short of the
 * announced length. Tests compare the answer with the staging file, since a refused or broken
 * chunk must leave a definite state behind.
 */
#include "agent/files/LanFileUploads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "agent/files/StaleUploadPurge.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "core/files/DirectLanFileResultFormat.h"
#include "core/files/DirectLanUploadChunkResult.h"
#include "core/files/DirectLanUploadStatusResult.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FakeVolumeSpace.h"
#include "platform/json/Json.h"
#include "support/ChildWritingAtMost.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace lan_file_uploads_test {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::readFile;

constexpr std::int64_t mebibyte = 1024 * 1024;

// Hands out `bytes` in pieces of at most `piece`, then ends: a peer that stops sending.
class ChunkedConnection final : public LanHTTPConnectionIO {
 public:
  // `piece` caps every read whatever the caller asks for: "abc" with a piece of 2 arrives as "ab",
  // then "c", then the end.
  ChunkedConnection(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::optional<Bytes> read(std::size_t maxLength) override {
    // An empty optional means the end of the stream, and further reads keep returning it.
    if (offset_ >= bytes_.size()) return std::nullopt;
    const std::size_t length = std::min({maxLength, piece_, bytes_.size() - offset_});
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
              bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + length));
    offset_ += length;
    return out;
  }
  // Output is accepted and dropped; these tests look only at what is read.
  bool write(ByteView) override { return true; }
  std::optional<std::string> remoteAddress() override { return std::nullopt; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// The outcome of a call, with a thrown route error turned into its status and message.
struct Answer {
  int status = 0;
  std::string body;
};

class UploadStaging : public ::testing::Test {
 protected:
  // Called from the initialiser of `uploads`, so the members used here have to be declared before
  // it. The purge callback captures the fixture and runs its `purge` with the time it is given.
  LanFileUploadsOptions options() {
    LanFileUploadsOptions made;
    made.uploadsFolder = home / "snap" / "uploads";
    made.uploadLocks = locks;
    made.volumeSpace = volume;
    made.clock = &clock;
    made.purgeStaleUploadsIfNeeded = [this](Date now) { purge.purgeStaleUploadsIfNeeded(now); };
    return made;
  }

  // Leaves out the header for an absent value, so that a missing header can be told apart from an
  // empty or malformed one.
  static HTTPRequest request(std::optional<std::string> offset, std::optional<std::string> total) {
    HTTPRequest made;
    made.method = "PUT";
    if (offset) made.headers["x-kestrova-upload-offset"] = *offset;
    if (total) made.headers["x-kestrova-upload-total-bytes"] = *total;
    return made;
  }

  // A chunk whose body is in hand.
  Answer chunk(std::int64_t offset, std::int64_t total, const std::string& body, const std::string& upload = "u1") {
    HTTPRequest made = request(std::to_string(offset), std::to_string(total));
    made.body = bytesOf(body);
    return answer([&] { return uploads.receiveUploadChunkResponse(upload, made); });
  }

  // A chunk streamed from a connection that may end before the announced length.
  Answer streamedChunk(std::int64_t offset, std::int64_t total, std::int64_t announced, const std::string& sent) {
    HTTPRequest made = request(std::to_string(offset), std::to_string(total));
    made.headers["content-length"] = std::to_string(announced);
    // 7000 bytes per read does not divide the mebibyte sizes used here, so reads do not line up
    // with them. The reader takes the connection by reference; both last until the call returns.
    ChunkedConnection connection(sent, 7000);
    made.bodyReader = std::make_shared<HTTPBodyReader>(connection, Bytes(), announced, std::nullopt, clock);
    return answer([&] { return uploads.receiveUploadChunkResponse("u1", made); });
  }

  Answer status(const std::string& query = "", const std::string& upload = "u1") {
    HTTPRequest made;
    made.method = "GET";
    made.queryParameters = HTTPRequest::parseQueryParameters(query);
    return answer([&] { return uploads.uploadStatusResponse(upload, made); });
  }

  // The route's answer, or the route error as the route table answers it.
  template <class Call>
  static Answer answer(Call&& call) {
    // Other exceptions, such as a `system_error` from a failed write, are let through, and the
    // test for failing writes relies on catching one.
    try {
      const HTTPResponse response = call();
      return Answer{response.status, std::string(response.body.begin(), response.body.end())};
    } catch (const LanFileAPIServerRouteError& error) {
      return Answer{error.status(), error.message()};
    }
  }

  static DirectLanUploadChunkResult chunkResult(const Answer& answer) {
    return Json::decode<DirectLanUploadChunkResult>(answer.body, directLanFileResultFormat());
  }
  static DirectLanUploadStatusResult statusResult(const Answer& answer) {
    return Json::decode<DirectLanUploadStatusResult>(answer.body, directLanFileResultFormat());
  }

  fs::path staged(const std::string& upload = "u1") const { return uploads.uploadStagingURL(upload); }

  TemporaryFolder home;
  FakeClock clock;
  std::shared_ptr<UploadLockTable> locks = std::make_shared<UploadLockTable>();
  std::shared_ptr<FakeVolumeSpace> volume = std::make_shared<FakeVolumeSpace>(1000 * mebibyte);
  StaleUploadPurge purge{home / "snap" / "uploads"};
  // Kept last: its options point at the clock, volume, locks and purge above, which must be built
  // before it and destroyed after it.
  LanFileUploads uploads{options()};
};

TEST_F(UploadStaging, ChunksExtendOneRunFromOffsetZero) {
  // Nothing is staged yet, so only offset 0 can begin the run; the refusal must not create the
  // file either.
  const Answer early = chunk(5, 10, "abcde");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "upload offset does not match staged byte count");
  EXPECT_FALSE(fs::exists(staged()));

  const Answer first = chunk(0, 12, "0123456789");
  ASSERT_EQ(first.status, 200) << first.body;
  // The numbers read: offset 0, 10 bytes taken from this chunk, 10 staged in all, 12 expected, not
  // complete.
  EXPECT_EQ(chunkResult(first), (DirectLanUploadChunkResult{"accepted", "u1", 0, 10, 10, 12, false}));
  EXPECT_EQ(LanFileUploads::uploadTotalBytesAttribute(staged()), 12);

  // Offset 4 plus 2 bytes ends at 6, inside the 10 already staged. It is answered as received with
  // 0 bytes taken, and the differing "xx" is not written.
  const Answer repeated = chunk(4, 12, "xx");
  ASSERT_EQ(repeated.status, 200);
  EXPECT_EQ(chunkResult(repeated), (DirectLanUploadChunkResult{"already-received", "u1", 4, 0, 10, 12, false}));
  EXPECT_EQ(readFile(staged()), "0123456789");

  // Offset 11 would leave a gap after the 10 staged bytes.
  const Answer beyond = chunk(11, 12, "b");
  EXPECT_EQ(beyond.status, 409);

  const Answer last = chunk(10, 12, "ab");
  EXPECT_EQ(chunkResult(last), (DirectLanUploadChunkResult{"accepted", "u1", 10, 2, 12, 12, true}));
  // An empty chunk exactly at the end is accepted and changes nothing.
  const Answer empty = chunk(12, 12, "");
  EXPECT_EQ(chunkResult(empty), (DirectLanUploadChunkResult{"accepted", "u1", 12, 0, 12, 12, true}));
  EXPECT_EQ(readFile(staged()), "0123456789ab");

  // Offset 0 starts over, even on a complete upload: the old bytes go and the new total of 3
  // replaces 12.
  const Answer restart = chunk(0, 3, "new");
  EXPECT_EQ(chunkResult(restart), (DirectLanUploadChunkResult{"accepted", "u1", 0, 3, 3, 3, true}));
  EXPECT_EQ(readFile(staged()), "new");
}

TEST_F(UploadStaging, RefusesBadHeadersAndLengthsBeforeTouchingTheStaging) {
  struct Case {
    std::optional<std::string> offset;
    std::optional<std::string> total;
    std::string body;
    std::string message;
  };
  // The first rows fail in parsing, among them 9223372036854775808, one more than a signed 64-bit
  // number holds. The later ones parse but do not fit: offset 8 plus 4 bytes passes a total of 10.
  // In the last row offset plus length would overflow, and it must be refused rather than wrap
  // round to a small sum.
  const Case cases[] = {
      {std::nullopt, "10", "", "missing or invalid upload offset"},
      {"", "10", "", "missing or invalid upload offset"},
      {"4x", "10", "", "missing or invalid upload offset"},
      {"9223372036854775808", "10", "", "missing or invalid upload offset"},
      {"0", std::nullopt, "", "missing or invalid upload total bytes"},
      {"0", "ten", "", "missing or invalid upload total bytes"},
      {"8", "10", "abcd", "invalid upload offset or total bytes"},
      {"-1", "10", "a", "invalid upload offset or total bytes"},
      {"0", "-1", "", "invalid upload offset or total bytes"},
      {"0", "3", "abcd", "invalid upload offset or total bytes"},
      {"9223372036854775807", "9223372036854775807", "a", "invalid upload offset or total bytes"},
  };
  for (const auto& c : cases) {
    HTTPRequest made = request(c.offset, c.total);
    made.body = bytesOf(c.body);
    const Answer refused = answer([&] { return uploads.receiveUploadChunkResponse("u1", made); });
    EXPECT_EQ(refused.status, 400) << c.message;
    EXPECT_EQ(refused.body, c.message) << c.offset.value_or("-") << " " << c.total.value_or("-");
  }
  EXPECT_FALSE(fs::exists(staged()));
}

TEST_F(UploadStaging, StatusReportsTheStagedRunAndListsChunksOnRequest) {
  EXPECT_EQ(status().status, 404);
  EXPECT_EQ(status().body, "upload not found");

  fs::create_directories(staged().parent_path());
  // A staging file made by hand carries no recorded total, so the status has none to report.
  // `home.write` takes a path relative to the temporary folder.
  home.write(staged().lexically_relative(home.path()), "");
  const auto empty = statusResult(status());
  EXPECT_EQ(empty.status, "in-progress");
  EXPECT_EQ(empty.receivedBytes, 0);
  EXPECT_TRUE(empty.receivedRanges.empty());
  EXPECT_FALSE(empty.totalBytes);

  // Offset 0 takes over the empty file made above. From here "u1" has 10 of 12 bytes and "done"
  // has 10 of 10.
  ASSERT_EQ(chunk(0, 12, "0123456789").status, 200);
  ASSERT_EQ(chunk(0, 10, "0123456789", "done").status, 200);
  struct Case {
    std::string upload;
    std::string query;
    std::optional<std::int64_t> chunkSize;
    std::optional<std::vector<std::int64_t>> chunks;
  };
  // Chunks of 4 cover bytes 0-3, 4-7 and 8-11. "u1" lacks bytes 10 and 11, so chunk 2 is not
  // listed, while for "done" the file ends at byte 9 and chunk 2 is whole. "%2B10" decodes to
  // "+10" and counts as 10. With a size of 11 the list is present but empty; a size that is zero,
  // negative, unreadable or under a misspelt key leaves out both fields.
  const Case cases[] = {
      {"done", "chunkSize=4", 4, std::vector<std::int64_t>{0, 1, 2}},  // the short last chunk counts once complete
      {"u1", "chunkSize=4", 4, std::vector<std::int64_t>{0, 1}},
      {"u1", "chunkSize=%2B10", 10, std::vector<std::int64_t>{0}},
      {"u1", "chunkSize=11", 11, std::vector<std::int64_t>{}},
      {"u1", "chunkSize=0", std::nullopt, std::nullopt},
      {"u1", "chunkSize=-4", std::nullopt, std::nullopt},
      {"u1", "chunkSize=x", std::nullopt, std::nullopt},
      {"u1", "chunksize=4", std::nullopt, std::nullopt},
      {"u1", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = statusResult(status(c.query, c.upload));
    EXPECT_EQ(result.chunkSize, c.chunkSize) << c.upload << " " << c.query;
    EXPECT_EQ(result.receivedChunks, c.chunks) << c.upload << " " << c.query;
  }
  const auto done = statusResult(status("", "done"));
  EXPECT_EQ(done.status, "complete");
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.totalBytes, 10);
  EXPECT_EQ(done.receivedRanges, (std::vector<DirectLanUploadByteRange>{{0, 10}}));
  EXPECT_TRUE(done.updatedAt);
  const auto partial = statusResult(status("", "u1"));
  EXPECT_EQ(partial.status, "in-progress");
  EXPECT_EQ(partial.totalBytes, 12);
}

TEST_F(UploadStaging, ChunkListsStopAtOneHundredThousandEntries) {
  ASSERT_EQ(chunk(0, 200000, "x").status, 200);
  // Growing the file directly saves sending the bytes, because the staged size is what counts as
  // received. With a chunk size of 1 there is one entry per byte.
  fs::resize_file(staged(), 100000);
  EXPECT_EQ(statusResult(status("chunkSize=1")).receivedChunks->size(), 100000u);
  fs::resize_file(staged(), 100001);
  const auto over = statusResult(status("chunkSize=1"));
  // Past the limit the list is left out as a whole, not cut short, so a client cannot take a
  // partial list for a full one; the chunk size is still echoed.
  EXPECT_EQ(over.chunkSize, 1);
  EXPECT_FALSE(over.receivedChunks);
}

TEST_F(UploadStaging, StreamedChunksGoToDiskAndABrokenOneLeavesThePreviousSize) {
  // The odd 5 bytes make the next chunk start off any round boundary. The two parts, 3145733 and
  // 1048571 bytes, add up to the 4 MiB total.
  const std::string first(3 * mebibyte + 5, 'a');
  const Answer whole = streamedChunk(0, 4 * mebibyte, static_cast<std::int64_t>(first.size()), first);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(fs::file_size(staged()), first.size());

  const std::string rest(mebibyte - 5, 'b');
  // Announces 1048571 bytes but sends 40000. The file must go back to its size before the chunk,
  // so that the same offset is still right for the retry.
  const Answer broken = streamedChunk(static_cast<std::int64_t>(first.size()), 4 * mebibyte,
                                      static_cast<std::int64_t>(rest.size()), rest.substr(0, 40000));
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "upload chunk body ended early");
  EXPECT_EQ(fs::file_size(staged()), first.size());

  const Answer resumed = streamedChunk(static_cast<std::int64_t>(first.size()), 4 * mebibyte,
                                       static_cast<std::int64_t>(rest.size()), rest);
  EXPECT_TRUE(chunkResult(resumed).complete);
  EXPECT_EQ(readFile(staged()), first + rest);
}

// A write that fails partway through a streamed chunk (here the file-size limit, with its signal
// ignored, so the write reports EFBIG) fails the chunk, drops the runs still queued behind it and
// leaves no staging file: an upload the disk cannot take cannot go on.
TEST_F(UploadStaging, AStreamedChunkWhoseWriteFailsLeavesNoStagingFile) {
  // With 1 MiB and 3 bytes staged and 6 MiB to follow, the child's 3 MiB limit is reached roughly
  // 2 MiB into the second chunk, after some of it has been written.
  const std::string first(mebibyte + 3, 'a');
  ASSERT_EQ(streamedChunk(0, 8 * mebibyte, static_cast<std::int64_t>(first.size()), first).status, 200);
  const std::string rest(6 * mebibyte, 'b');
  // Runs in a child process, so that the file-size limit and the ignored signal do not affect the
  // other tests. It exits with 0 if the write threw and the file is gone, 4 if the file is still
  // there, and 3 if nothing was thrown.
  const int status = testing::waitStatusOfChildWritingAtMost(3 * mebibyte, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    try {
      streamedChunk(static_cast<std::int64_t>(first.size()), 8 * mebibyte, static_cast<std::int64_t>(rest.size()), rest);
    } catch (const std::system_error&) {
      return fs::exists(staged()) ? 4 : 0;
    }
    return 3;
  });
  // A child ended by a signal has no exit code, so this has to hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(staged()));
}

// A later chunk refused for want of room ends the upload: its staging file, earlier chunks and
// all, is gone, as after a write that fails on a full disk.
TEST_F(UploadStaging, AnUploadRefusedForAFullDiskLeavesNoStagingFile) {
  const std::int64_t total = 3 * mebibyte;
  const std::string first(mebibyte, 'a');
  ASSERT_EQ(chunk(0, total, first).status, 200);
  ASSERT_TRUE(fs::exists(staged()));
  // Room for 1 MiB beyond the reserve would take this chunk, but 2 MiB of the upload are still to
  // come, and the check covers the whole remainder.
  volume->setAvailableBytes(LanFileUploads::reservedFreeBytes + mebibyte);
  EXPECT_EQ(chunk(mebibyte, total, first).status, 507);
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(status().status, 404) << "nothing is left to resume";
}

// Streamed records are written in gathered runs and hashed beside the writes, in order: the commit's
// check finds the hash of exactly the bytes on disk.
TEST_F(UploadStaging, StreamedChunksAreHashedInOrderForTheCommit) {
  std::string contents(4 * mebibyte, '\0');
  // Neighbouring 8 KiB blocks get different contents through the shifted term, so runs written or
  // hashed in the wrong order would change the digest. A constant fill would hide such a mix-up.
  for (std::size_t at = 0; at < contents.size(); ++at) contents[at] = static_cast<char>(at * 131 + (at >> 13));
  const auto total = static_cast<std::int64_t>(contents.size());
  // Cutting at 3 MiB and 5 bytes makes the hash carry on from an uneven position in the second
  // request.
  const std::string first = contents.substr(0, 3 * mebibyte + 5);
  const std::string rest = contents.substr(first.size());
  ASSERT_EQ(streamedChunk(0, total, static_cast<std::int64_t>(first.size()), first).status, 200);
  ASSERT_EQ(streamedChunk(static_cast<std::int64_t>(first.size()), total, static_cast<std::int64_t>(rest.size()), rest)
                .status,
            200);
  EXPECT_EQ(readFile(staged()), contents);

  HTTPRequest commit = request(std::nullopt, std::to_string(total));
  const auto digest = Sha256::hash(contents);
  const std::string hash = Hex::encode(ByteView(digest.data(), digest.size()));
  commit.headers["x-kestrova-upload-content-hash"] = hash;
  EXPECT_EQ(uploads.completedUploadStaging("u1", commit).contentHash, hash);
}

TEST_F(UploadStaging, KeepsTheReservedFreeSpaceForTheWholeRemainingUpload) {
  const std::int64_t total = 100 * mebibyte;
  // The reserve is 256 MiB, as the exact fit at 356 for a 100 MiB upload shows. With 300 free only
  // 44 are usable, so even a one-byte chunk is refused on account of its announced total.
  volume->setAvailableBytes(300 * mebibyte);
  const Answer refused = chunk(0, total, "x");
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, "not enough free disk space for upload (104857600 bytes needed, 314572800 free)");
  EXPECT_FALSE(fs::exists(staged()));

  volume->setAvailableBytes(356 * mebibyte);  // exactly the reserve plus the upload
  EXPECT_EQ(chunk(0, total, "x").status, 200);
  // When the free space cannot be measured the chunk is let through.
  volume->setUnmeasurable();
  EXPECT_EQ(chunk(1, total, "y").status, 200);
}

TEST_F(UploadStaging, ChunksPurgeStaleStagingAtMostOncePerHour) {
  const auto stale = [&](const std::string& name) {
    const fs::path file = home.write(fs::path("snap/uploads") / name, "old");
    // Counted back from the fake clock, which is the time handed to the purge, and not from the
    // system's.
    const std::int64_t twoDaysBefore = dates::wholeSecondsSince1970(clock.now()) - 2 * 86400;
    const timespec times[2] = {{twoDaysBefore, 0}, {twoDaysBefore, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    return file;
  };
  const fs::path first = stale("first.part");
  // The first chunk runs the purge at once and so starts the hour.
  ASSERT_EQ(chunk(0, 1, "a").status, 200);
  EXPECT_FALSE(fs::exists(first));

  // Made after that purge, so it must outlast the chunk at 59 minutes and go with the one at 60.
  const fs::path second = stale("second.v3upload");
  clock.advance(std::chrono::minutes(59));
  ASSERT_EQ(chunk(0, 1, "a").status, 200);
  EXPECT_TRUE(fs::exists(second));
  clock.advance(std::chrono::minutes(1));
  ASSERT_EQ(chunk(0, 1, "a").status, 200);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(staged())) << "a fresh staging file is never stale";
}

TEST_F(UploadStaging, CommitStagingChecksSizeAndDeclaredHash) {
  ASSERT_EQ(chunk(0, 3, "abc").status, 200);
  const auto commit = [&](const std::string& total, std::optional<std::string> hash) {
    HTTPRequest made = request(std::nullopt, total);
    if (hash) made.headers["x-kestrova-upload-content-hash"] = *hash;
    return made;
  };
  // SHA-256 of "abc".
  const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Announcing 4 bytes for 3 staged ones is refused, but the staging stays: the commits that
  // follow still find it.
  EXPECT_THROW(uploads.completedUploadStaging("u1", commit("4", std::nullopt)), LanFileAPIServerRouteError);
  // An empty hash header counts as none, and then no content hash is returned.
  const auto plain = uploads.completedUploadStaging("u1", commit("3", ""));
  EXPECT_EQ(plain.url, staged());
  EXPECT_FALSE(plain.contentHash);
  // The declared hash may be in upper case; the one returned is in lower case.
  EXPECT_EQ(uploads.completedUploadStaging("u1", commit("3", upper)).contentHash, hash);

  // A mismatch discards the staging, so even the right hash afterwards gets 404 and the upload has
  // to be sent again. The empty response is there only because `answer` needs one to read.
  const Answer wrong = answer([&] {
    uploads.completedUploadStaging("u1", commit("3", std::string(64, '0')));
    return HTTPResponse();
  });
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.body, "uploaded content hash mismatch; staged upload discarded");
  const Answer again = answer([&] {
    uploads.completedUploadStaging("u1", commit("3", hash));
    return HTTPResponse();
  });
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "upload not found");
}

TEST_F(UploadStaging, WaitsForTheLockAV3UploadOfTheSameIdentifierHolds) {
  std::promise<void> held;
  std::promise<void> release;
  std::thread v3Upload([&] {
    locks->withLock("shared-id", [&] {
      // Signals from inside the lock, so the chunk below cannot start before the lock is really
      // held.
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  auto pathChunk = std::async(std::launch::async, [&] { return chunk(0, 2, "ab", "shared-id"); });
  // A timeout means that the chunk is still waiting; the missing file shows that it wrote nothing
  // meanwhile.
  EXPECT_EQ(pathChunk.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(staged("shared-id")));
  // Has to come before `get()`, which would otherwise wait for a chunk that is itself waiting for
  // this lock.
  release.set_value();
  EXPECT_EQ(pathChunk.get().status, 200);
  v3Upload.join();
}

TEST_F(UploadStaging, WholeBodyStagingHashesWhatItWritesAndLeavesNothingWhenCutShort) {
  // Arrives as "ab" and "c", so the size and hash must be carried across reads.
  ChunkedConnection connection("abc", 2);
  HTTPBodyReader reader(connection, Bytes(), 3, std::nullopt, clock);
  const auto body = uploads.streamRequestBodyToStagingFile(reader, 3);
  EXPECT_EQ(body.size, 3);
  EXPECT_EQ(body.contentHash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(readFile(body.url), "abc");
  EXPECT_TRUE(body.url.filename().string().starts_with("put-"));
  // Cleared away so that the empty-folder check at the end speaks only of the body that was cut
  // short.
  fs::remove(body.url);

  // Two of the three expected bytes, then the end of the stream.
  ChunkedConnection shortConnection("ab", 2);
  HTTPBodyReader shortReader(shortConnection, Bytes(), 3, std::nullopt, clock);
  const Answer cut = answer([&] {
    uploads.streamRequestBodyToStagingFile(shortReader, 3);
    return HTTPResponse();
  });
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "request body ended early");
  EXPECT_TRUE(fs::is_empty(uploads.uploadsFolder()));
}

}  // namespace lan_file_uploads_test
}  // namespace kestrova
