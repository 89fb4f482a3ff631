/*
 * Feeds hand-written HTTP/1.1 answers to the streamed response reader in pieces of chosen sizes
 * and checks what comes out, with no connection involved. Bytes go in through consume; the parsed
 * head and then the body chunks come out at a recording handler, while the reader's own counters
 * tell how far the body has got. A reader keeps its state between calls, so each answer gets a
 * fresh reader and handler. The last test repeats this with randomly damaged answers.
 */
#include "phone/lan/DirectLanStreamedResponseReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "phone/lan/DirectLanContentRange.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"

namespace kestrova {
namespace direct_lan_streamed_response_reader_test {

// Never fetched: the reader only passes it on as the url of the parsed head.
constexpr const char* kURL = "https://mac.test:8443/kestrova/v1/files/a/content";

// The view owns nothing, so the text must live until consume returns; a temporary string in the
// same full expression does.
ByteView bytesOf(std::string_view text) { return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

// Records what the reader hands over, in order: "head" and then each chunk's text.
struct RecordingHandler : DirectLanStreamingResponseHandler {
  std::vector<std::string> events;
  std::optional<DirectLanHTTPResponse> head;
  void receive(const DirectLanHTTPResponse& response) override {
    head = response;
    events.push_back("head");
  }
  void receive(ByteView body) override { events.emplace_back(reinterpret_cast<const char*>(body.data()), body.size()); }
};

// True only for the downloader's own error. Another exception type escapes and fails the test, and
// a different message is reported as a failure although the result stays true.
bool refuses(DirectLanStreamedResponseReader& reader, std::string_view bytes) {
  try {
    reader.consume(bytesOf(bytes));
    return false;
  } catch (const DirectLanSnapshotDownloaderError& error) {
    EXPECT_STREQ(error.what(), DirectLanSnapshotDownloaderError::invalidResponse().what());
    return true;
  }
}

TEST(DirectLanStreamedResponseReader, ReadsAHeadFedByteByByte) {
  RecordingHandler handler;
  DirectLanStreamedResponseReader reader(kURL, handler);
  const std::string answer = "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\nContent-Range: bytes 0-4/9\r\n\r\nhello";
  for (std::size_t i = 0; i < answer.size(); ++i) {
    // Checked before the byte goes in, so it must hold at i == 0 only: a single byte already
    // counts as something received.
    EXPECT_EQ(reader.receivedNothing(), i == 0) << i;
    reader.consume(bytesOf(std::string_view(answer).substr(i, 1)));
  }
  ASSERT_TRUE(handler.head);
  EXPECT_EQ(handler.head->url, kURL);
  EXPECT_EQ(handler.head->statusCode, 206);
  // Asked for in lower case although sent as "Content-Range": field names match in any case.
  EXPECT_EQ(handler.head->value("content-range"), "bytes 0-4/9");
  // Each body byte comes out with the call that brought it; nothing is held back until the 5 bytes
  // are complete.
  EXPECT_EQ(handler.events, (std::vector<std::string>{"head", "h", "e", "l", "l", "o"}));
  EXPECT_TRUE(reader.bodyCompleteByLength());
  EXPECT_FALSE(reader.receivedBeyondBody());
}

TEST(DirectLanStreamedResponseReader, FindsTheHeadsEndWhereverTwoPiecesMeet) {
  // The body itself begins with CR LF CR LF: only the first separator ends the head.
  const std::string answer = "HTTP/1.1 200 OK\r\nX-Note: a\r\nContent-Length: 8\r\n\r\n\r\n\r\nbody";
  // Both ends are included, so one piece is empty in the first and last rounds, and an empty
  // consume must do no harm. In between, the cut falls inside the CR LF CR LF as well.
  for (std::size_t split = 0; split <= answer.size(); ++split) {
    RecordingHandler handler;
    DirectLanStreamedResponseReader reader(kURL, handler);
    reader.consume(bytesOf(std::string_view(answer).substr(0, split)));
    reader.consume(bytesOf(std::string_view(answer).substr(split)));
    ASSERT_TRUE(handler.head) << split;
    EXPECT_EQ(handler.head->value("X-Note"), "a") << split;
    std::string body;
    // Starts at 1 to skip the "head" event. The body may come in one or two chunks depending on
    // the cut, so the chunks are joined before comparing.
    for (std::size_t i = 1; i < handler.events.size(); ++i) body += handler.events[i];
    EXPECT_EQ(handler.events.front(), "head") << split;
    EXPECT_EQ(body, "\r\n\r\nbody") << split;
    EXPECT_TRUE(reader.bodyCompleteByLength()) << split;
  }
}

TEST(DirectLanStreamedResponseReader, HandsBodyBytesOfTheHeadPieceRightAfterTheHead) {
  RecordingHandler handler;
  DirectLanStreamedResponseReader reader(kURL, handler);
  // 15 bytes follow a head that announces 10: the first ten are handed over, and "abcde" is
  // dropped but remembered by receivedBeyondBody.
  reader.consume(bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde"));
  EXPECT_EQ(handler.events, (std::vector<std::string>{"head", "0123456789"}));
  EXPECT_TRUE(reader.receivedBeyondBody());
  EXPECT_EQ(reader.receivedBodyBytes(), 10);
  // Bytes after a complete body are no error, and the handler hears nothing of them.
  reader.consume(bytesOf("more"));
  EXPECT_EQ(handler.events.size(), 2u);
}

TEST(DirectLanStreamedResponseReader, RefusesAHeadPastItsLimit) {
  RecordingHandler handler;
  DirectLanStreamedResponseReader reader(kURL, handler);
  // The limit is inclusive: exactly this many bytes without an end of head are still accepted, and
  // the one after them is refused.
  reader.consume(bytesOf(std::string(DirectLanStreamedResponseReader::kMaximumHeadBytes, 'h')));
  EXPECT_TRUE(refuses(reader, "h"));

  RecordingHandler bareHandler;
  DirectLanStreamedResponseReader bareLineEnds(kURL, bareHandler);
  // Bare LF line ends do not end a head. These bytes go on counting as head, so the next piece
  // takes the total past the limit.
  bareLineEnds.consume(bytesOf("HTTP/1.1 200 OK\nContent-Length: 0\n\n"));
  EXPECT_FALSE(bareHandler.head);
  EXPECT_TRUE(refuses(bareLineEnds, std::string(DirectLanStreamedResponseReader::kMaximumHeadBytes, 'x')));
}

TEST(DirectLanStreamedResponseReader, ReadsTheStatusLine) {
  struct Case {
    const char* statusLine;
    std::optional<int> status;  // absent: refused
  };
  // Runs of spaces separate like a single one, a plus sign is accepted and the reason may be
  // absent. The status must be a whole number that fits an int, which 99999999999 does not. 100 is
  // delivered like any other head, not skipped as an interim answer.
  const Case cases[] = {
      {"HTTP/1.1 200", 200},
      {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/1.1  204  No  Content", 204},
      {"HTTP/1.1 +201 Created", 201},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/1.1 OK", std::nullopt},
      {"HTTP/1.1 20x OK", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"HTTP/1.1 99999999999 Big", std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingHandler handler;
    DirectLanStreamedResponseReader reader(kURL, handler);
    const std::string answer = std::string(c.statusLine) + "\r\nContent-Length: 0\r\n\r\n";
    if (!c.status) {
      EXPECT_TRUE(refuses(reader, answer)) << c.statusLine;
      // A refused status line must stop the answer before the handler sees a head.
      EXPECT_FALSE(handler.head) << c.statusLine;
      continue;
    }
    reader.consume(bytesOf(answer));
    ASSERT_TRUE(handler.head) << c.statusLine;
    EXPECT_EQ(handler.head->statusCode, *c.status) << c.statusLine;
    EXPECT_TRUE(reader.bodyCompleteByLength()) << c.statusLine;
  }
}

TEST(DirectLanStreamedResponseReader, ReadsHeaderFields) {
  RecordingHandler handler;
  DirectLanStreamedResponseReader reader(kURL, handler);
  reader.consume(bytesOf(
      "HTTP/1.1 200 OK\r\n"
      "ETag: \"first\"\r\n"
      "  X-Spaced \t:  padded value \r\n"
      "X-Tight:tight\r\n"
      "no colon here\r\n"
      "X-Colons: a:b:c\r\n"
      "ETag: \"second\"\r\n"
      "\r\n"));
  ASSERT_TRUE(handler.head);
  // A repeated field keeps its first place but takes the last value, so ETag stays in front with
  // "second". Spaces and tabs around names and values go, only the first colon splits, and the
  // line without one is dropped.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ETag", "\"second\""}, {"X-Spaced", "padded value"}, {"X-Tight", "tight"}, {"X-Colons", "a:b:c"}};
  EXPECT_EQ(handler.head->headers, expected);
  EXPECT_FALSE(reader.expectedBodyBytes());
}

TEST(DirectLanStreamedResponseReader, FramesTheBodyByContentLength) {
  struct Case {
    const char* contentLength;  // nullptr: no field
    std::optional<std::int64_t> expected;
  };
  // A length that is no number, or too big for 64 bits, counts as absent and does not refuse the
  // answer.
  const Case cases[] = {{"12", 12}, {"+12", 12}, {" 0 ", 0}, {"twelve", std::nullopt}, {"", std::nullopt},
                        {"99999999999999999999", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    RecordingHandler handler;
    DirectLanStreamedResponseReader reader(kURL, handler);
    std::string answer = "HTTP/1.1 200 OK\r\n";
    if (c.contentLength) answer += std::string("Content-Length:") + c.contentLength + "\r\n";
    reader.consume(bytesOf(answer + "\r\n"));
    EXPECT_EQ(reader.expectedBodyBytes(), c.expected) << (c.contentLength ? c.contentLength : "(none)");
    // An empty optional never equals 0, so only " 0 " is complete right after the head. Without a
    // length the reader cannot tell the end by counting.
    EXPECT_EQ(reader.bodyCompleteByLength(), c.expected == 0) << (c.contentLength ? c.contentLength : "(none)");
  }
}

TEST(DirectLanStreamedResponseReader, ReplacesIllFormedUtf8InTheHead) {
  RecordingHandler handler;
  DirectLanStreamedResponseReader reader(kURL, handler);
  // The literal is split because "\xffb" would be read as one longer hex escape. The lone 0xFF
  // comes back as U+FFFD, which is EF BF BD in UTF-8.
  reader.consume(bytesOf("HTTP/1.1 200 OK\r\nX-Name: a\xff" "b\r\n\r\n"));
  ASSERT_TRUE(handler.head);
  EXPECT_EQ(handler.head->value("X-Name"), "a\xEF\xBF\xBD" "b");
}

TEST(DirectLanStreamedResponseReader, AHandlerErrorPassesThrough) {
  struct Refusing : DirectLanStreamingResponseHandler {
    void receive(const DirectLanHTTPResponse&) override { throw std::runtime_error("no head"); }
    void receive(ByteView) override {}
  } handler;
  DirectLanStreamedResponseReader reader(kURL, handler);
  // The handler's exception must come out with its own type, not turned into the downloader's
  // error.
  EXPECT_THROW(reader.consume(bytesOf("HTTP/1.1 200 OK\r\n\r\nbody")), std::runtime_error);
  EXPECT_FALSE(reader.receivedNothing());  // the head was parsed: a reused connection is not retried
}

// Random mutations of valid answers and Content-Range values: the parsers refuse or accept, and
// never read out of bounds (the sanitizers watch) or hand over more body than announced.
TEST(DirectLanStreamedResponseReader, SurvivesRandomMutations) {
  const std::string seeds[] = {
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nContent-Range: bytes 0-3/9\r\n\r\nabcd",
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nbody until close",
      "HTTP/1.0 404\r\nContent-Length: +3\r\nX: \xe2\x80\x80y\xe2\x80\x80\r\n\r\nnot",
  };
  // A fixed seed gives the same mutations on every run, so a failing round can be repeated.
  std::mt19937 random(20261214);
  const auto mutate = [&](std::string text) {
    const int edits = 1 + static_cast<int>(random() % 4);
    // Erasing can empty the text, and random() % text.size() would then divide by zero.
    for (int i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random() % 256); break;
        case 1: text.erase(at, 1 + random() % 3); break;
        // Picks one of the literal's 8 characters, all with a meaning in heads or ranges; % 8
        // leaves out the terminating null.
        default: text.insert(at, 1, "\r\n: 0-/*"[random() % 8]); break;
      }
    }
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    const auto range = DirectLanContentRange::parse(mutate("bytes 10-20/30"));
    if (range) {
      // An edit may turn 10-20 into 90-20; whatever parse accepts must still be in order.
      EXPECT_LE(range->start, range->end);
    }
    // round % 3 gives each seed 1000 of the 3000 rounds.
    const std::string answer = mutate(seeds[round % 3]);
    RecordingHandler handler;
    DirectLanStreamedResponseReader reader(kURL, handler);
    try {
      for (std::size_t at = 0; at < answer.size();) {
        const std::size_t length = 1 + random() % 16;
        // Pieces are 1 to 16 bytes; substr shortens the last one, so at may step past the end and
        // finish the loop.
        reader.consume(bytesOf(std::string_view(answer).substr(at, length)));
        at += length;
      }
    } catch (const DirectLanSnapshotDownloaderError&) {
      // Refusal is a valid outcome here, but only by this error type: any other exception fails
      // the test.
      continue;
    }
    // Without a length, or with a negative one, there is no announced size to compare with.
    if (reader.expectedBodyBytes() && *reader.expectedBodyBytes() >= 0) {
      EXPECT_LE(reader.receivedBodyBytes(), *reader.expectedBodyBytes()) << answer;
    }
  }
}

}  // namespace direct_lan_streamed_response_reader_test
}  // namespace kestrova
