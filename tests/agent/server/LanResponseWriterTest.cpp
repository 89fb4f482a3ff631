/*
 * Pins down the bytes that leave for a response: the layout of the head, the sealing or redaction
 * of the body, the split into slices of at most one mebibyte, and bodies streamed from a file. The
 * writer tests compare joined text or the list of writes recorded by a scripted connection. The
 * file tests pair the writer with a streaming reader whose reads can time out, using FIFOs without
 * data to make a read hang. Such a read keeps its descriptor and its place in the work pool until
 * data ends it, so the order of timeout, check and write matters in the last two tests.
 */
#include "agent/server/LanResponseWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanServerTestSupport.h"
#include "support/TemporaryFolder.h"
#include "support/Eventually.h"

namespace kestrova {
namespace lan_response_writer_test {

using testing::ScriptedConnectionIO;

// Leaves the body readable inside "sealed(...)", so a test can see exactly what was passed in. A
// failing call throws before the metadata is stored, so lastMetadata then still belongs to the
// previous call.
class RecordingSealer final : public LanResponseSealer {
 public:
  Bytes encryptedResponseBody(const Bytes& body, const std::string&, const HTTPRequest&,
                              const ResponseMetadata& metadata) override {
    if (failSealing) throw std::runtime_error("no session key");
    lastMetadata = metadata;
    return bytesOf("sealed(" + textOf(body) + ")");
  }
  // The presence of an Accept header decides, not its value, which is why "Accept: b" is enough to
  // ask for the binary form below.
  bool usesBinaryEnvelope(const HTTPRequest& request) const override { return request.header("accept") != nullptr; }
  std::pair<Bytes, std::string> redactedErrorBody(const HTTPResponse&, const HTTPRequest&) override {
    return {bytesOf("{\"error\":\"redacted\"}"), "application/json"};
  }

  bool failSealing = false;
  ResponseMetadata lastMetadata;
};

// The sealer comes before keepAlive here but after it in httpResponseData, so the two argument
// lists can't be swapped one for the other.
std::string dataText(const HTTPResponse& response, const HTTPRequest* request, LanResponseSealer* sealer,
                     bool keepAlive = false) {
  return textOf(LanResponseWriter::httpResponseData(response, request, keepAlive, sealer));
}

TEST(ResponseWriter, WritesHandlerHeadersInOrderBetweenContentTypeAndConnection) {
  HTTPResponse response = HTTPResponse::text(200, "OK", "abc");
  response.headers = {{"ETag", "x"}, {"Accept-Ranges", "bytes"}};
  EXPECT_EQ(dataText(response, nullptr, nullptr, true),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\nETag: x\r\nAccept-Ranges: bytes\r\n"
            "Connection: keep-alive\r\n\r\nabc");
  // Lookup ignores case, and an absent header is nullopt rather than an empty string.
  EXPECT_EQ(response.headerValue("etag"), "x");
  EXPECT_EQ(response.headerValue("content-range"), std::nullopt);
}

TEST(ResponseWriter, SealsAndRedactsAnswersToSealedRequests) {
  RecordingSealer sealer;
  const auto sealedRequest = HTTPRequest::parse("GET /f HTTP/1.1\r\nX-Kestrova-Transport: direct-v1");
  const auto binaryRequest = HTTPRequest::parse("GET /f HTTP/1.1\r\nX-Kestrova-Transport: direct-v1\r\nAccept: b");
  const auto plainRequest = HTTPRequest::parse("GET /f HTTP/1.1");

  HTTPResponse partial = HTTPResponse::text(206, "Partial Content", "data");
  partial.headers = {{"Content-Range", "bytes 0-3/10"}, {"ETag", "\"e\""}};
  // Content-Length counts the sealed body, and "sealed(data)" is 12 bytes, while Content-Range
  // goes on describing the four plain bytes 0 to 3.
  EXPECT_EQ(dataText(partial, &sealedRequest, &sealer),
            "HTTP/1.1 206 Partial Content\r\nContent-Length: 12\r\nContent-Type: application/vnd.kestrova.direct-envelope+json\r\n"
            "Content-Range: bytes 0-3/10\r\nETag: \"e\"\r\nConnection: close\r\n\r\nsealed(data)");
  EXPECT_EQ(sealer.lastMetadata.status, 206);
  EXPECT_EQ(sealer.lastMetadata.contentRange, "bytes 0-3/10");
  EXPECT_EQ(sealer.lastMetadata.etag, "\"e\"");
  EXPECT_NE(dataText(partial, &binaryRequest, &sealer).find("application/vnd.kestrova.envelope+binary"), std::string::npos);

  const auto notFound = HTTPResponse::text(404, "Not Found", "no item /secret/name\n");
  EXPECT_TRUE(dataText(notFound, &sealedRequest, &sealer).ends_with("application/json\r\nConnection: close\r\n\r\n{\"error\":\"redacted\"}"));
  // These statuses keep the handler's own text even for a sealed request, unlike the 404 above.
  for (const int kept : {401, 405, 426}) {
    EXPECT_TRUE(dataText(HTTPResponse::text(kept, "R", "kept\n"), &sealedRequest, &sealer).ends_with("\r\n\r\nkept\n"));
  }
  EXPECT_TRUE(dataText(notFound, &plainRequest, &sealer).ends_with("no item /secret/name\n"));

  sealer.failSealing = true;
  // An exception from the sealer doesn't reach the caller. Status, reason, type and body give way
  // to a 400 with 23 bytes of JSON, the handler's headers stay, and the plain "data" is not sent.
  EXPECT_EQ(dataText(partial, &sealedRequest, &sealer),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 23\r\nContent-Type: application/json\r\n"
            "Content-Range: bytes 0-3/10\r\nETag: \"e\"\r\nConnection: close\r\n\r\n{\"error\":\"bad_request\"}");
}

TEST(ResponseWriter, NeverSendsASealedRequestsAnswerInTheClearWithoutASealer) {
  const auto sealedRequest = HTTPRequest::parse("GET /f HTTP/1.1\r\nX-Kestrova-Transport: direct-v1");
  // A success without a sealer becomes a 400, the same outcome as a sealer that throws. For the
  // 404 below, the test asks just that the handler's text is absent.
  EXPECT_TRUE(dataText(HTTPResponse::text(200, "OK", "secret"), &sealedRequest, nullptr).starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(dataText(HTTPResponse::text(404, "Not Found", "secret"), &sealedRequest, nullptr).find("secret"),
            std::string::npos);
}

TEST(ResponseWriter, WritesLargeAnswersInOneMebibyteSlices) {
  FakeClock clock;
  constexpr std::size_t mebibyte = 1 << 20;
  struct Case {
    std::size_t total;  // head and body together
    std::vector<std::size_t> slices;
  };
  // One byte over three mebibytes must give a last write of one byte, and an exact multiple must
  // not end in an empty write.
  const Case cases[] = {
      {3 * mebibyte + 1, {mebibyte, mebibyte, mebibyte, 1}},
      {3 * mebibyte, {mebibyte, mebibyte, mebibyte}},
  };
  for (const auto& c : cases) {
    // Content-Length has the same number of digits as the total, so the head size is known up front.
    const auto headSize = LanResponseWriter::head(200, "OK", static_cast<std::int64_t>(c.total), "text/plain", {}, false).size();
    // The head takes 89 bytes here, so a total of 3,145,729 leaves 3,145,640 for the body. Both
    // numbers have seven digits, which keeps the head at the size measured above.
    const auto data = LanResponseWriter::httpResponseData(HTTPResponse::text(200, "OK", std::string(c.total - headSize, 'x')),
                                                          nullptr, false, nullptr);
    ASSERT_EQ(data.size(), c.total);
    ScriptedConnectionIO io(clock, {});
    ASSERT_TRUE(LanResponseWriter::writeInSlices(data, io));
    std::vector<std::size_t> sizes;
    for (const auto& piece : io.writes) sizes.push_back(piece.size());
    EXPECT_EQ(sizes, c.slices);
  }
  ScriptedConnectionIO failing(clock, {});
  failing.failWrites = true;
  EXPECT_FALSE(LanResponseWriter::writeInSlices(bytesOf(std::string(3 * mebibyte, 'x')), failing));
  // With no data there is nothing to write, so this succeeds even on a connection whose writes
  // fail.
  EXPECT_TRUE(LanResponseWriter::writeInSlices({}, failing));
}

TEST(ResponseWriter, WritesAnAnswerAsTheSameSlicesWithoutJoiningItFirst) {
  FakeClock clock;
  RecordingSealer sealer;
  constexpr std::size_t mebibyte = 1 << 20;
  const auto sealedRequest = HTTPRequest::parse("GET /f HTTP/1.1\r\nX-Kestrova-Transport: direct-v1");
  struct Case {
    const char* name;
    std::size_t bodySize;
    const HTTPRequest* request;
  };
  const Case cases[] = {
      {"small", 6, nullptr},
      {"empty", 0, nullptr},
      {"head and body fill one slice", mebibyte - 90, nullptr},
      {"one byte past a slice", mebibyte, nullptr},
      {"several slices", 3 * mebibyte + 7, nullptr},
      {"sealed in place of the body", 2 * mebibyte, &sealedRequest},
      {"redacted", 10, &sealedRequest},
  };
  // Expected slices are not spelled out: the joined answer, cut by writeInSlices, is the reference
  // that writeResponse must match write for write. A change to the slicing therefore has to reach
  // both routes.
  for (const auto& c : cases) {
    auto response = HTTPResponse::text(200, "OK", std::string(c.bodySize, 'b'));
    // The 404 status alone moves this case from sealing to redaction. The reason stays "OK", which
    // does no harm as both routes get the same response.
    if (std::string_view(c.name) == "redacted") response.status = 404;
    ScriptedConnectionIO joined(clock, {});
    ASSERT_TRUE(LanResponseWriter::writeInSlices(LanResponseWriter::httpResponseData(response, c.request, true, &sealer), joined));
    ScriptedConnectionIO direct(clock, {});
    ASSERT_TRUE(LanResponseWriter::writeResponse(response, c.request, true, &sealer, direct)) << c.name;
    const auto sizesOf = [](const ScriptedConnectionIO& io) {
      std::vector<std::size_t> sizes;
      for (const auto& piece : io.writes) sizes.push_back(piece.size());
      return sizes;
    };
    EXPECT_EQ(sizesOf(direct), sizesOf(joined)) << c.name;
    EXPECT_TRUE(direct.writes == joined.writes) << c.name;
  }
  ScriptedConnectionIO failing(clock, {});
  failing.failWrites = true;
  EXPECT_FALSE(LanResponseWriter::writeResponse(HTTPResponse::text(200, "OK", std::string(3 * mebibyte, 'x')), nullptr,
                                                false, nullptr, failing));
}

// A pairing completes only once its answer has left: the hook runs after the last write, never
// after a failed one.
TEST(ResponseWriter, RunsTheDeliveryHookOnlyAfterTheWholeAnswerWasWritten) {
  FakeClock clock;
  for (const bool writesFail : {false, true}) {
    // The body fills three slices and the head pushes it into a fourth, so a hook that ran before
    // the last write would record a smaller count than the final one.
    auto response = HTTPResponse::text(200, "OK", std::string(3 << 20, 'p'));
    std::size_t writesWhenDelivered = 0;
    ScriptedConnectionIO io(clock, {});
    io.failWrites = writesFail;
    int deliveries = 0;
    response.delivered = [&] {
      ++deliveries;
      writesWhenDelivered = io.writes.size();
    };
    EXPECT_EQ(LanResponseWriter::writeResponse(response, nullptr, false, nullptr, io), !writesFail);
    EXPECT_EQ(deliveries, writesFail ? 0 : 1) << writesFail;
    if (!writesFail) {
      EXPECT_EQ(writesWhenDelivered, io.writes.size()) << "after the last slice";
    }
  }
}

class FileResponse : public ::testing::Test {
 protected:
  std::string makeFile(const std::string& name, const std::string& contents) {
    const auto path = folder / name;
    // The temporary stream is closed at the end of this statement, so the contents are in the file
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  testing::TemporaryFolder folder;
  FakeClock clock;
};

TEST_F(FileResponse, StreamsTheAnnouncedBytesFromTheReadersPosition) {
  // Reading starts at offset 3 and four bytes are announced, so "3456" goes out and the remaining
  // "789" must not.
  auto reader = LanStreamingFileReader::open(makeFile("f", "0123456789"), 3, 5.0);
  ScriptedConnectionIO io(clock, {});
  HTTPResponse response = HTTPResponse::text(206, "Partial Content", "");
  EXPECT_TRUE(LanResponseWriter::writeFileResponse(response, HTTPFileBody{reader, 4}, false, io));
  EXPECT_EQ(io.written(), "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n3456");
  EXPECT_FALSE(reader->hasOpenHandle());

  auto empty = LanStreamingFileReader::open(makeFile("e", ""), 0, std::nullopt);
  ScriptedConnectionIO emptyIO(clock, {});
  EXPECT_TRUE(LanResponseWriter::writeFileResponse(response, HTTPFileBody{empty, 0}, false, emptyIO));
  // Just the head is written; an empty body adds no write of its own.
  EXPECT_EQ(emptyIO.writes.size(), 1u);
}

TEST_F(FileResponse, FailsCleanlyWhenTheFileIsShorterThanAnnounced) {
  auto reader = LanStreamingFileReader::open(makeFile("short", "abc"), 0, std::nullopt);
  ScriptedConnectionIO io(clock, {});
  // The head has already promised ten bytes when the file ends after three, so the status can no
  // longer change. The false result is what tells the caller that the answer is incomplete.
  EXPECT_FALSE(LanResponseWriter::writeFileResponse(HTTPResponse::text(200, "OK", ""), HTTPFileBody{reader, 10}, false, io));
  EXPECT_TRUE(io.written().ends_with("Content-Length: 10\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nabc"));
  EXPECT_FALSE(reader->hasOpenHandle());
}

TEST_F(FileResponse, ReportsOpenFailuresAndTimeOuts) {
  EXPECT_THROW(LanStreamingFileReader::open((folder / "missing").string(), 0, 1.0), std::system_error);

  // A FIFO without a writer would block a plain open(): it is refused at once, timed or not, and
  // leaves no thread behind.
  const auto fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With a pool of its own, the test's final count covers just these opens and not work left by
  // other tests.
  TimedWorkPool pool;
  for (const std::optional<double> timeout : {std::optional<double>(0.05), std::optional<double>()}) {
    try {
      LanStreamingFileReader::open(fifo.string(), 0, timeout, pool);
      FAIL() << "a FIFO was opened";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument) << error.what();
    }
  }
  EXPECT_EQ(pool.abandonedCount(), 0u);
}

TEST_F(FileResponse, ClosesAFileWhoseReadTimedOutOnlyWhenThatReadEnds) {
  const auto fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO stands in for a hung mount: with a writer open its reads block until data arrives.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // The descriptor is opened here and adopted because LanStreamingFileReader::open refuses a FIFO.
  // This open doesn't block, since the writer above is already there.
  auto reader = LanStreamingFileReader::adopt(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC), fifo.string(), 0.5);

  ScriptedConnectionIO io(clock, {});
  EXPECT_FALSE(LanResponseWriter::writeFileResponse(HTTPResponse::text(200, "OK", ""), HTTPFileBody{reader, 5}, false, io));
  EXPECT_TRUE(io.written().ends_with("\r\n\r\n"));  // only the head went out
  // The handle must outlast the timeout: if it were closed now, its number could be given to
  // another file while the stalled read still uses it.
  EXPECT_TRUE(reader->hasOpenHandle()) << "closed under a read that is still running";
  EXPECT_TRUE(reader->read(5).empty()) << "a closed reader gives no bytes";

  // One byte is enough to end the stalled read, although five were asked for, because a FIFO read
  // returns what is there. The handle is closed some time after that, hence the polling.
  ASSERT_EQ(::write(writer, "x", 1), 1);
  EXPECT_TRUE(testing::eventually([&] { return !reader->hasOpenHandle(); }));
  ::close(writer);
}

TEST_F(FileResponse, RefusesNewReadsOnceTooManyStalledReadsPileUp) {
  const auto fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_RDWR gets past the wait for a partner, and the write end it holds makes reads on the empty
  // FIFO block instead of reporting end of file.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  TimedWorkPool pool(2, 1);
  std::vector<std::shared_ptr<LanStreamingFileReader>> readers;
  for (int index = 0; index < 2; ++index) {
    readers.push_back(LanStreamingFileReader::adopt(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC), fifo.string(), 0.5, pool));
    // Each pass leaves one more stalled read behind in the pool: the caller gets its exception at
    // the timeout, but the read itself goes on waiting.
    EXPECT_THROW(readers.back()->read(1), LanFileAPIServerError);
  }
  try {
    // The file is an ordinary one that could be read at once, so a refusal here comes from the
    // state of the pool and not from the file.
    LanStreamingFileReader::open(makeFile("healthy", "ok"), 0, 1.0, pool);
    FAIL() << "a third stalled read was allowed";
  } catch (const LanFileAPIServerError& error) {
    // The error case sets a full pool apart from other failures that use the same exception type.
    EXPECT_EQ(error.errorCase(), LanFileAPIServerError::Case::originReadsBusy);
  }
  // Each of the two stalled reads asked for one byte, so two bytes release both; a single byte
  // would leave one of them waiting.
  ASSERT_EQ(::write(writer, "ab", 2), 2);
  // The open below needs a free pool, so the test stops here if the stalled reads don't finish.
  ASSERT_TRUE(testing::eventually([&] { return pool.abandonedCount() == 0; }));
  // The pool recovers by itself once the reads end. Asking for ten bytes of a two-byte file gives
  // the two that exist.
  EXPECT_EQ(textOf(LanStreamingFileReader::open(makeFile("healthy", "ok"), 0, 1.0, pool)->read(10)), "ok");
  ::close(writer);
}

}  // namespace lan_response_writer_test
}  // namespace kestrova
