/*
 * Checks a connection wrapper that passes reads and writes on to the connection beneath it while
 * counting the bytes received and picking the status code and body length out of the response
 * written through it. Each test puts the wrapper over a scripted connection, which supplies the
 * reads and records the writes. The counters are then compared with totals worked out by hand, and
 * in two tests the recorded bytes with what was sent.
 */
#include "agent/server/LanCountingConnectionIO.h"

#include <gtest/gtest.h>

#include "agent/server/LanServerTestSupport.h"

namespace kestrova {
namespace lan_counting_connection_io_test {

using testing::ScriptedConnectionIO;

TEST(CountingConnection, TakesTheStatusFromAHeadSplitAcrossWrites) {
  FakeClock clock;
  ScriptedConnectionIO base(clock, {{std::string(200, 'a')}, {std::string(100, 'b')}});
  LanCountingConnectionIO counting(base);
  EXPECT_EQ(counting.read(16384)->size(), 200u);
  EXPECT_EQ(counting.read(16384)->size(), 100u);
  // The script is used up, so this read yields no value and must leave the total at 200 + 100 =
  // 300.
  EXPECT_FALSE(counting.read(16384));
  EXPECT_EQ(counting.receivedBytes(), 300);

  EXPECT_TRUE(counting.write(bytesOf("HTTP/1.1 2")));
  // The code is cut after its first digit, so no status may be reported yet, not even a partial 2.
  EXPECT_EQ(counting.status(), std::nullopt);
  EXPECT_TRUE(counting.write(bytesOf("00 OK\r\nContent-Length: 5\r\n\r\nab")));
  EXPECT_TRUE(counting.write(bytesOf("cde")));
  EXPECT_EQ(counting.status(), 200);
  // Body bytes come from two writes: "ab" behind the blank line, then "cde", 2 + 3 = 5.
  EXPECT_EQ(counting.bodyBytes(), 5);
  EXPECT_EQ(base.written(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde");
}

TEST(CountingConnection, CountsNothingForFailedWritesOrUnreadableHeads) {
  FakeClock clock;
  struct Case {
    std::vector<std::string> writes;
    bool failWrites;
    std::optional<std::int64_t> status;
    std::int64_t bodyBytes;
  };
  // Status and body length are independent: the first row has letters O for zeros, so no status is
  // read, yet its head ends and "xyz" counts as 3. In the last row the write fails, so a
  // well-formed head and four body bytes leave both untouched.
  const Case cases[] = {
      {{"HTTP/1.1 2OO OK\r\n\r\nxyz"}, false, std::nullopt, 3},
      {{"HTTP/1.1\r\n\r\n"}, false, std::nullopt, 0},
      {{"HTTP/1.1 404 Not Found\r\n"}, false, std::nullopt, 0},  // the head never ends
      {{"HTTP/1.1 200 OK\r\n\r\nbody"}, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ScriptedConnectionIO base(clock, {});
    base.failWrites = c.failWrites;
    LanCountingConnectionIO counting(base);
    for (const auto& piece : c.writes) EXPECT_EQ(counting.write(bytesOf(piece)), !c.failWrites);
    EXPECT_EQ(counting.status(), c.status) << c.writes[0];
    EXPECT_EQ(counting.bodyBytes(), c.bodyBytes) << c.writes[0];
  }
}

// The head's end is looked for in each write's new bytes; it may begin in an earlier write, and a
// write may carry the head's end and body bytes, or be given in pieces.
TEST(CountingConnection, FindsTheHeadsEndAcrossWritesAndPieces) {
  FakeClock clock;
  struct Case {
    std::vector<std::vector<std::string>> writes;  // each write as its pieces
    std::optional<std::int64_t> status;
    std::int64_t bodyBytes;
  };
  // Rows cut the blank line's four bytes at different places, down to one byte per write. The
  // fourth counts body from a later piece and the next write, 100 + 2 = 102; the last splits the
  // code itself, "20" and "1".
  const Case cases[] = {
      {{{"HTTP/1.1 206 P\r"}, {"\n\r\nabc"}}, 206, 3},
      {{{"HTTP/1.1 206 P\r\n"}, {"\r"}, {"\n"}, {"abcd"}}, 206, 4},
      {{{"HTTP/1.1 204 N\r\n\r"}, {"\n"}}, 204, 0},
      {{{"HTTP/1.1 200 OK\r\nA: b\r\n", "\r\n", std::string(100, 'x')}, {"yz"}}, 200, 102},
      {{{"HTTP/1.1 20", "1 C\r\n\r\n12"}, {"345"}}, 201, 5},
  };
  for (const auto& c : cases) {
    ScriptedConnectionIO base(clock, {});
    LanCountingConnectionIO counting(base);
    std::string all;
    for (const auto& write : c.writes) {
      // The views point into these buffers, so the buffers must outlive the writePieces call; a
      // view of a bytesOf temporary would dangle.
      std::vector<Bytes> owned;
      std::vector<ByteView> pieces;
      for (const auto& piece : write) owned.push_back(bytesOf(piece));
      for (const auto& piece : owned) pieces.emplace_back(piece);
      EXPECT_TRUE(counting.writePieces(pieces));
      for (const auto& piece : write) all += piece;
    }
    EXPECT_EQ(counting.status(), c.status) << all;
    EXPECT_EQ(counting.bodyBytes(), c.bodyBytes) << all;
    EXPECT_EQ(base.written(), all);
  }
}

TEST(CountingConnection, AnswersSecurityForTheConnectionItWraps) {
  FakeClock clock;
  ScriptedConnectionIO tls(clock, {});
  tls.secure = true;
  ScriptedConnectionIO plain(clock, {});
  EXPECT_TRUE(LanCountingConnectionIO(tls).isSecureTransport());
  EXPECT_EQ(LanCountingConnectionIO(tls).transportName(), "HTTPS");
  EXPECT_FALSE(LanCountingConnectionIO(plain).isSecureTransport());
}

}  // namespace lan_counting_connection_io_test
}  // namespace kestrova
