/*
 * Drives two response sinks by hand, with no network: one appends a download to a partial file on
 * disk, the other collects a body in memory. A test hands the sink a response head and then body
 * pieces, and checks the stored bytes, the resume state and the progress reports. The head decides
 * what happens to the bytes that follow it, so a body that comes first is refused. The file sink's
 * tests share a fixture that builds a fresh or half-finished download, and the last test covers
 * the reading of Content-Length on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "phone/lan/DirectLanBufferingSink.h"
#include "phone/lan/DirectLanContentDownloadRestart.h"
#include "phone/lan/DirectLanContentFileSink.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_lan_streaming_sinks_test {

using testing::TemporaryFolder;

// The view is built from the string's own pointer and length, so the string has to outlive its
// use. In sink.receive(bytesOf("abc")) the temporary string lives until the whole expression ends,
// which covers the call.
ByteView bytesOf(const std::string& text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

DirectLanHTTPResponse head(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return DirectLanHTTPResponse{"https://mac.test/kestrova/v1/files/item-1/content", status, std::move(headers)};
}

// A file that cannot be opened reads as an empty string, so a missing partial file and an empty
// one look the same to the tests.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string errorCase(const DirectLanSnapshotDownloaderError& error) { return error.what(); }

// The progress callback made in sink() captures this, and the partial file lies in the fixture's
// folder. The fixture must therefore outlive its sink and stay where it is, so tests declare it
// first.
struct SinkFixture {
  TemporaryFolder folder;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;

  // A state resumed at `resumed` bytes of "0123..." with validator "e0", for an item of `itemSize`.
  DirectLanPartialDownloadState state(std::int64_t itemSize, std::int64_t resumed) {
    ProviderItemSnapshot item{ItemID("item-1"), ItemID("top"), RootID("root-1"), "a.txt", ItemKind::file, itemSize, Date{},
                              "hash-1", "contents/item-1.bin", SyncGeneration(1), std::nullopt, SyncState::materialized};
    auto s = DirectLanPartialDownloadState::forDestination(item, folder.folder("contents") / "item-1.bin");
    // The partial file, the validator and the offset are set together so that they agree on what
    // was already downloaded. The old bytes are all 'p', which lets a test tell them from new
    // ones. The temporary stream closes at the end of its statement, so the bytes are in the file
    // before a sink opens it. With resumed at 0 there is neither a partial file nor a validator.
    if (resumed > 0) {
      std::ofstream(s.partialURL) << std::string(static_cast<std::size_t>(resumed), 'p');
      s.recordValidator("e0");
      s.resumeOffset = resumed;
    }
    return s;
  }
  DirectLanContentFileSink sink(std::int64_t itemSize, std::int64_t resumed, bool validateTotalSize = true) {
    return DirectLanContentFileSink(state(itemSize, resumed), [this](std::int64_t r, std::int64_t t) { reports.emplace_back(r, t); },
                                    validateTotalSize);
  }
};

TEST(DirectLanContentFileSink, RefusesA206ItCannotPlace) {
  struct Case {
    const char* name;
    std::int64_t itemSize;
    bool validateTotalSize;
    std::optional<std::string> contentRange;
  };
  // The download stands at byte 100 of 400, so a usable range has to start at 100 and may not name
  // another total. The third value differs from a good one only by its trailing space.
  const Case cases[] = {
      {"starts at 0 on a resume at 100", 400, true, "bytes 0-199/400"},
      {"no Content-Range", 400, true, std::nullopt},
      {"unparsable", 400, true, "bytes 100-199/400 "},
      {"total contradicts the item", 400, true, "bytes 100-199/500"},
  };
  for (const auto& c : cases) {
    SinkFixture fixture;
    auto sink = fixture.sink(c.itemSize, 100, c.validateTotalSize);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.contentRange) headers.emplace_back("Content-Range", *c.contentRange);
    try {
      sink.receive(head(206, headers));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DirectLanSnapshotDownloaderError& error) {
      // The error carries the header text as it was received, or an empty text when the header was
      // absent.
      EXPECT_EQ(errorCase(error), DirectLanSnapshotDownloaderError::invalidContentRange(c.contentRange.value_or("")).what())
          << c.name;
    }
    EXPECT_EQ(sink.currentState().resumeOffset, 100) << c.name;
    EXPECT_EQ(readFile(sink.currentState().partialURL), std::string(100, 'p')) << c.name;
  }
}

TEST(DirectLanContentFileSink, ContinuesA206AtTheResumeOffset) {
  struct Case {
    const char* name;
    std::int64_t itemSize;
    bool validateTotalSize;
    const char* contentRange;
    std::int64_t expectedTotal;
  };
  // The total in the reports comes from the header when it gives a number, and from the item when
  // it gives "*". An item size of 0 means unknown, so 500 is taken there without contradiction.
  // With validateTotalSize off, 500 also wins over the item's 400.
  const Case cases[] = {
      {"unknown total keeps the item size", 400, true, "bytes 100-199/*", 400},
      {"matching total", 400, true, "bytes 100-199/400", 400},
      {"item of unknown size takes the total", 0, true, "bytes 100-199/500", 500},
      {"total not checked", 400, false, "bytes 100-199/500", 500},
  };
  for (const auto& c : cases) {
    SinkFixture fixture;
    auto sink = fixture.sink(c.itemSize, 100, c.validateTotalSize);
    sink.receive(head(206, {{"Content-Range", c.contentRange}, {"ETag", "e1"}}));
    sink.receive(bytesOf(std::string(60, 'n')));
    sink.receive(bytesOf(std::string(40, 'm')));
    sink.finish();
    const auto state = sink.currentState();
    EXPECT_EQ(state.resumeOffset, 200) << c.name;
    // The ETag of the new head replaces the "e0" recorded with the first 100 bytes.
    EXPECT_EQ(state.validator, "e1") << c.name;
    EXPECT_EQ(readFile(state.partialURL), std::string(100, 'p') + std::string(60, 'n') + std::string(40, 'm')) << c.name;
    // The head alone already causes a report at the resume offset, 100. The pieces of 60 and 40
    // bytes then bring it to 160 and 200.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {100, c.expectedTotal}, {160, c.expectedTotal}, {200, c.expectedTotal}};
    EXPECT_EQ(fixture.reports, expected) << c.name;
  }
}

TEST(DirectLanContentFileSink, WholeContentToAResumedRequestStartsAgain) {
  SinkFixture fixture;
  auto sink = fixture.sink(400, 100);
  const auto metadataURL = sink.currentState().metadataURL;
  // A 200 carries the content from byte 0, so the 100 old bytes must go, or "abc" would land
  // behind them. The spaces around 300 are ignored, and 300 replaces the item's 400 as the total.
  sink.receive(head(200, {{"Content-Length", " 300 "}}));
  EXPECT_FALSE(std::filesystem::exists(metadataURL));  // no ETag in the answer: the old one went with the reset
  EXPECT_FALSE(sink.currentState().validator);
  sink.receive(bytesOf("abc"));
  // Only 3 of the 300 announced bytes came, and finish() still returns normally: it does not judge
  // whether the body is complete.
  sink.finish();
  EXPECT_EQ(readFile(sink.currentState().partialURL), "abc");
  EXPECT_EQ(sink.currentState().resumeOffset, 3);
  EXPECT_EQ(fixture.reports.front(), (std::pair<std::int64_t, std::int64_t>(0, 300)));
}

TEST(DirectLanContentFileSink, ProgressNeverReportsATotalBelowTheBytesReceived) {
  SinkFixture fixture;
  auto sink = fixture.sink(0, 0);
  sink.receive(head(200));
  sink.receive(bytesOf("12345"));
  sink.receive(bytesOf("678"));
  // Neither the item nor the head gives a size, so the total grows with the count: 5 of 5, then 8
  // of 8.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, 0}, {5, 5}, {8, 8}};
  EXPECT_EQ(fixture.reports, expected);
}

TEST(DirectLanContentFileSink, KeepsTheStartOfAFailedBodyAndWritesNothing) {
  SinkFixture fixture;
  auto sink = fixture.sink(400, 100);
  sink.receive(head(404, {{"ETag", "e9"}}));
  // Three pieces make 120000 bytes, more than the sink keeps of an error body. The excess is
  // dropped without an exception, and the ETag "e9" is ignored because it belongs to the error
  // answer and not to the partial file.
  const std::string chunk(40000, 'x');
  sink.receive(bytesOf(chunk));
  sink.receive(bytesOf(chunk));
  sink.receive(bytesOf(chunk));
  sink.finish();
  EXPECT_EQ(sink.collectedErrorBody().size(), DirectLanContentFileSink::kMaximumErrorBodyBytes);
  EXPECT_EQ(sink.currentState().validator, "e0");
  EXPECT_EQ(sink.currentState().resumeOffset, 100);
  EXPECT_EQ(readFile(sink.currentState().partialURL), std::string(100, 'p'));
  EXPECT_TRUE(fixture.reports.empty());
}

TEST(DirectLanContentFileSink, RefusesABodyBeforeAnyHead) {
  SinkFixture fixture;
  auto sink = fixture.sink(400, 0);
  try {
    sink.receive(bytesOf("early"));
    ADD_FAILURE() << "accepted";
  } catch (const DirectLanSnapshotDownloaderError& error) {
    EXPECT_STREQ(error.what(), DirectLanSnapshotDownloaderError::invalidResponse().what());
  }
  sink.finish();  // nothing open: nothing to do
}

TEST(DirectLanBufferingSink, HoldsAWindowWithinItsEnvelopeLimit) {
  struct Case {
    const char* name;
    std::optional<std::string> contentType;
    std::int64_t limit;
  };
  // Only the binary content type gets the smaller limit; a missing or unfamiliar type falls back
  // to the JSON one.
  const Case cases[] = {
      {"binary envelope", std::string(DirectTransportEnvelopeEncoding(DirectTransportEnvelopeEncoding::binary).contentType()),
       1119232},
      {"JSON envelope", std::string(DirectTransportEnvelopeEncoding(DirectTransportEnvelopeEncoding::json).contentType()), 1638400},
      {"no Content-Type", std::nullopt, 1638400},
      {"other type", "text/plain", 1638400},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> reported;
    DirectLanBufferingSink sink(false, [&](std::int64_t received, DirectTransportEnvelopeEncoding) { reported.push_back(received); });
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.contentType) headers.emplace_back("Content-Type", *c.contentType);
    sink.receive(head(206, headers));
    // Both limits divide by four, so four pieces land exactly on the limit: 4 x 279808 = 1119232
    // and 4 x 409600 = 1638400. One more byte must then throw, and it is neither stored nor
    // reported.
    const std::string piece(static_cast<std::size_t>(c.limit / 4), 'w');
    for (int i = 0; i < 4; ++i) sink.receive(bytesOf(piece));
    EXPECT_EQ(static_cast<std::int64_t>(sink.collected().size()), c.limit) << c.name;
    EXPECT_THROW(sink.receive(bytesOf("x")), DirectLanSnapshotDownloaderError) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(sink.collected().size()), c.limit) << c.name;
    EXPECT_EQ(reported.back(), c.limit) << c.name;
    EXPECT_EQ(reported.size(), 4u) << c.name;
  }
}

// Bytes received straight into the sink's room and bytes handed over mix in order, over a reused
// buffer whose old bytes never show; the limit holds the same way.
TEST(DirectLanBufferingSink, TakesBytesInItsOwnRoomWithinTheSameLimit) {
  // The reused buffer is longer than the binary limit, so the limit has to follow the bytes
  // received and not the size of the buffer.
  Bytes reused(2000000, 0xee);
  DirectLanBufferingSink sink(false, {}, std::move(reused));
  sink.receive(head(206, {{"Content-Type", std::string(DirectTransportEnvelopeEncoding(DirectTransportEnvelopeEncoding::binary).contentType())}}));
  sink.receive(bytesOf("ab"));
  auto room = sink.bodyRoom(3);
  ASSERT_EQ(room.size(), 3u);
  room[0] = 'c';
  room[1] = 'd';
  // Three bytes of room were given but only two were filled. Just those two count, so the 'e' that
  // follows lands right behind the 'd'.
  sink.receivedInRoom(2);
  sink.receive(bytesOf("e"));
  const Bytes expected{'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(sink.collected(), expected);

  // Up to the binary limit in rooms, then no more room.
  std::size_t filled = 5;
  // Starting from 5 bytes, four full rooms of 262144 reach 1048581, which leaves 70651. The next
  // room has to be cut to that remainder, or the total would overshoot. An empty room would keep
  // this loop running forever, hence the assertion inside it.
  while (filled < 1119232) {
    const auto next = sink.bodyRoom(262144);
    ASSERT_FALSE(next.empty());
    std::fill(next.begin(), next.end(), 'w');
    sink.receivedInRoom(next.size());
    filled += next.size();
  }
  EXPECT_EQ(filled, 1119232u);
  EXPECT_THROW(sink.bodyRoom(1), DirectLanSnapshotDownloaderError);
  const Bytes taken = sink.takeCollected();
  EXPECT_EQ(taken.size(), 1119232u);
  EXPECT_EQ(Bytes(taken.begin(), taken.begin() + 5), expected);
  EXPECT_EQ(taken.back(), 'w');
}

TEST(DirectLanBufferingSink, RestartsOnWholeContentOnlyWhenAsked) {
  struct Case {
    bool restartOnWholeContent;
    int status;
    bool restarts;
  };
  // Only a 200 together with the flag asks for a restart; a 206 carries on and a 500 is left as an
  // error answer. The catch takes just the restart type, so any other exception fails the test.
  const Case cases[] = {{true, 200, true}, {true, 206, false}, {true, 500, false}, {false, 200, false}};
  for (const auto& c : cases) {
    DirectLanBufferingSink sink(c.restartOnWholeContent);
    bool restarted = false;
    try {
      sink.receive(head(c.status));
    } catch (const DirectLanContentDownloadRestart& restart) {
      restarted = restart == DirectLanContentDownloadRestart::validatorChanged();
    }
    EXPECT_EQ(restarted, c.restarts) << c.restartOnWholeContent << " " << c.status;
  }
}

TEST(DirectLanBufferingSink, CallbackMayReadTheSink) {
  // The callback needs the sink before the sink exists, so it goes through a pointer that is set
  // after construction and before the first receive. Seeing 4 bytes shows that a piece is stored
  // before it is reported.
  DirectLanBufferingSink* self = nullptr;
  std::size_t seen = 0;
  DirectLanBufferingSink sink(false, [&](std::int64_t, DirectTransportEnvelopeEncoding) { seen = self->collected().size(); });
  self = &sink;
  sink.receive(head(206));
  sink.receive(bytesOf("abcd"));
  EXPECT_EQ(seen, 4u);
}

TEST(DirectLanStreamingResponseHandler, ReadsContentLengthStrictly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::int64_t> expected;
  };
  // The whole value must be a number, so "12a" gives nothing instead of 12. 18446744073709551616
  // is 2^64 and also gives nothing instead of wrapping to 0. A negative number passes through, so
  // callers can meet -3. The lower-case header name is found as well.
  const Case cases[] = {{" 42 ", 42},         {"+7", 7},           {"-3", -3}, {"", std::nullopt}, {"   ", std::nullopt},
                        {"12a", std::nullopt}, {"18446744073709551616", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    auto response = head(200);
    if (c.value) response.headers.emplace_back("content-length", *c.value);
    EXPECT_EQ(expectedContentLength64(response), c.expected) << c.value.value_or("(none)");
  }
}

}  // namespace direct_lan_streaming_sinks_test
}  // namespace kestrova
