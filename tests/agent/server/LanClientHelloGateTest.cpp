/*
 * Tests the gate that holds new connections until their first bytes form a whole ClientHello. The
 * judging of bytes and the reading of the client's random are tried on strings alone, and the
 * record of randoms seen is tried with made-up times. The rest goes over socket pairs: a test
 * admits one end to a running gate, sends from the other, and sees whether the connection was
 * handed on, closed or kept waiting. What happens during admit() is checked at once, while what
 * the gate does later, on bytes or a deadline, is waited for with eventually().
 */
#include "agent/server/LanClientHelloGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/LanTLSTestSupport.h"
#include "support/Eventually.h"

namespace kestrova {
namespace lan_client_hello_gate_test {

using namespace std::chrono_literals;
using Judgement = LanClientHelloGate::Judgement;
using testing::eventually;

// One handshake record: type 22, version 3.1, the payload's length.
std::string record(const std::string& payload) {
  // The prefix is given its length of 3, and the payload's length follows in two bytes, high one
  // first: the 204 bytes of a message with a 200-byte body give 0x00 0xCC. A payload must stay
  // below 65536 to fit.
  return std::string("\x16\x03\x01", 3) + static_cast<char>(payload.size() >> 8) +
         static_cast<char>(payload.size() & 0xff) + payload;
}

// A handshake message: its type and a body of `length` bytes, all 'x'.
std::string message(char type, std::size_t length) {
  // The length takes three bytes, high one first: 70000 is 0x011170, so 01 11 70. The body does
  // not count the four header bytes before it.
  return std::string(1, type) + static_cast<char>(length >> 16) + static_cast<char>((length >> 8) & 0xff) +
         static_cast<char>(length & 0xff) + std::string(length, 'x');
}

Judgement judged(const std::string& bytes) { return LanClientHelloGate::judge(bytesOf(bytes)); }

// The cuts follow from the layout: 5 bytes of record header and 4 of message header come before
// the 200-byte body, so 9 bytes end just where the body begins and the whole is 209. Refusals come
// as early as the bytes allow: the wrong version is told from two bytes, a 16385-byte record
// (0x4001, one over the 16384 of TLS) from its header, the 70000-byte message from its first 20
// bytes, and a second record of another type from one.
TEST(ClientHelloGate, JudgesTheFirstBytesByTheirRecordsAndTheMessageTheyCarry) {
  const std::string hello = message('\x01', 200);
  struct Case {
    const char* why;
    std::string bytes;
    Judgement expected;
  };
  // Literals with zero bytes in them are given their length, as they would otherwise end at the
  // first zero.
  const Case cases[] = {
      {"nothing yet", "", Judgement::incomplete},
      {"the first byte of a handshake record", "\x16", Judgement::incomplete},
      {"a record header without its payload", record(hello).substr(0, 5), Judgement::incomplete},
      {"the message header alone", record(hello).substr(0, 9), Judgement::incomplete},
      {"all but the last byte", record(hello).substr(0, record(hello).size() - 1), Judgement::incomplete},
      {"the whole message in one record", record(hello), Judgement::whole},
      {"and whatever follows it", record(hello) + "more", Judgement::whole},
      {"split over two records", record(hello.substr(0, 100)) + record(hello.substr(100)), Judgement::whole},
      {"its header split over two records", record(hello.substr(0, 1)) + record(hello.substr(1)), Judgement::whole},
      {"the second record not there yet", record(hello.substr(0, 100)) + record(hello.substr(100)).substr(0, 50),
       Judgement::incomplete},
      {"a request in the clear", "GET / HTTP/1.1\r\n", Judgement::notAClientHello},
      {"application data", std::string("\x17\x03\x03\x00\x05", 5) + "hello", Judgement::notAClientHello},
      {"a record version that is not 3.x", std::string("\x16\x02", 2), Judgement::notAClientHello},
      {"an empty record", std::string("\x16\x03\x01\x00\x00", 5), Judgement::notAClientHello},
      {"a record longer than TLS allows", std::string("\x16\x03\x01\x40\x01", 5), Judgement::notAClientHello},
      {"another handshake message", record(message('\x02', 40)), Judgement::notAClientHello},
      {"a ClientHello larger than any client sends", record(message('\x01', 70000).substr(0, 20)),
       Judgement::notAClientHello},
      {"a second record of another type", record(hello.substr(0, 100)) + "\x17", Judgement::notAClientHello},
  };
  for (const auto& c : cases) EXPECT_EQ(judged(c.bytes), c.expected) << c.why;

  // A client's real first flight is whole, and no shorter part of it is.
  const std::string flight = testing::clientHelloRecords();
  // Without this an empty flight would let the loop below succeed without a single check.
  ASSERT_GT(flight.size(), 100u);
  EXPECT_EQ(judged(flight), Judgement::whole);
  for (std::size_t length = 0; length < flight.size(); ++length) {
    // An assertion, so that the first wrong length ends the loop instead of reporting hundreds of
    // them.
    ASSERT_EQ(judged(flight.substr(0, length)), Judgement::incomplete) << length << " of " << flight.size();
  }
}

// A gate and the peers of the connections it holds: each connection a socket pair, named
// "<peer><n>", its far end kept here to send from.
struct Peers {
  LanClientHelloGate gate;
  // The test's ends of the pairs, owned here and closed by the destructor. A name must be used
  // only once per Peers, or the earlier descriptor would be lost from the map.
  std::map<std::string, int> ends;
  // Guards `passed`: the gate may hand a connection on from the admitting thread or, when the rest
  // of its hello comes later, while the test thread is reading the list.
  std::mutex lock;
  std::vector<std::string> passed;  // connections handed on, in order

  Peers(std::size_t limit, std::size_t perPeer) : gate(limit, perPeer) { gate.start(); }
  ~Peers() {
    for (const auto& [name, fd] : ends) ::close(fd);
  }

  // The first bytes are sent before the gate gets its end, so it finds them there on admission and
  // a test can check the outcome right away. The first letter of the name serves as the peer's
  // address: "a1" and "a2" share the places of "a".
  void admit(const std::string& name, const std::string& firstBytes,
             std::chrono::steady_clock::duration deadline = 60s) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ends[name] = pair[1];
    send(name, firstBytes);
    // The name is captured by value, as the action may run long after admit() has returned. It
    // closes the descriptor it is handed, since nothing here goes on to use the connection.
    gate.admit(pair[0], name.substr(0, 1), std::chrono::steady_clock::now() + deadline, [this, name](int fd) {
      std::lock_guard guard(lock);
      passed.push_back(name);
      ::close(fd);
    });
  }
  void send(const std::string& name, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a connection the gate has closed into a failed assertion; a
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(ends.at(name), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  bool wasPassed(const std::string& name) {
    std::lock_guard guard(lock);
    return std::find(passed.begin(), passed.end(), name) != passed.end();
  }
  // The gate closed the connection: its far end reads the end of the stream (or a reset, as what
  // it sent was left unread), without waiting.
  bool closed(const std::string& name) {
    // A connection handed on reads as closed too, because the action in admit() closes it. Tests
    // that need to tell the two apart ask wasPassed() as well.
    char byte = 0;
    const ssize_t received = ::recv(ends.at(name), &byte, 1, MSG_DONTWAIT);
    return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

// Four waiters, each with its own end: c1 completes its hello, d1 goes on with bytes that cannot
// belong to one, e1 runs out of time, and b1 stays incomplete until its peer stops sending.
TEST(ClientHelloGate, HandsOnAConnectionOnceItsClientHelloIsWholeAndClosesTheRest) {
  const std::string flight = testing::clientHelloRecords();
  Peers peers(8, 8);
  peers.admit("a1", flight);
  EXPECT_TRUE(peers.wasPassed("a1")) << "a whole ClientHello passes at once, on the admitting thread";
  EXPECT_EQ(peers.gate.waiting(), 0u);

  // Each a client's own hello: the gate closes one whose random it saw already.
  const std::string another = testing::clientHelloRecords();
  peers.admit("b1", flight.substr(0, 1));
  peers.admit("c1", another.substr(0, 10));
  peers.admit("d1", "\x16");
  EXPECT_EQ(peers.gate.waiting(), 3u);
  EXPECT_EQ(peers.gate.waiting("c"), 1u);
  // Counted before e1 comes: its deadline may pass before the next line on a busy core.
  peers.admit("e1", "\x16", 1ms);
  // With the byte sent at first, b1 now has 51 bytes of a flight of more than 100: progress, but
  // not a whole hello.
  peers.send("b1", flight.substr(1, 50));
  peers.send("c1", another.substr(10));
  ASSERT_TRUE(eventually([&] { return peers.wasPassed("c1"); })) << "the rest of its ClientHello came";
  peers.send("d1", "GET");
  ASSERT_TRUE(eventually([&] { return peers.closed("d1"); })) << "what follows cannot be a ClientHello";
  ASSERT_TRUE(eventually([&] { return peers.closed("e1"); })) << "its deadline passed";
  EXPECT_FALSE(peers.wasPassed("b1"));
  EXPECT_FALSE(peers.closed("b1")) << "still on its way";
  EXPECT_EQ(peers.gate.waiting(), 1u);
  ::shutdown(peers.ends.at("b1"), SHUT_WR);
  // Only the sending side was shut down, so the gate reads the end of the stream and gives the
  // place up long before the 60-second deadline.
  ASSERT_TRUE(eventually([&] { return peers.gate.waiting() == 0; })) << "its peer gave up";
  // d1, e1 and b1; a1 and c1 were handed on and do not count.
  EXPECT_EQ(peers.gate.turnedAway(), 3u);
  EXPECT_FALSE(peers.wasPassed("b1"));
}

TEST(ClientHelloGate, ANewcomerTakesThePlaceOfTheWaiterLongestWithoutProgress) {
  const std::string flight = testing::clientHelloRecords();
  {
    SCOPED_TRACE("a peer at its share gives up its own");
    // Eight places but two to a peer: a3 costs "a" its oldest waiter although five places are
    // free, and b1 is left alone. The eviction happens within admit(), so it is checked without
    // waiting.
    Peers peers(8, 2);
    peers.admit("a1", "\x16");
    peers.admit("a2", "\x16");
    peers.admit("b1", "\x16");
    peers.admit("a3", "\x16");
    EXPECT_TRUE(peers.closed("a1"));
    EXPECT_EQ(peers.gate.waiting("a"), 2u);
    EXPECT_EQ(peers.gate.waiting("b"), 1u);
  }
  {
    SCOPED_TRACE("every place taken: whoever's, the one longest without a byte more");
    Peers peers(3, 3);
    peers.admit("a1", "\x16");
    peers.admit("b1", "\x16");
    peers.admit("z1", flight.substr(0, 1));
    peers.send("a1", "\x03");
    // Handed on after a1's byte came, and so after the gate saw it.
    peers.send("z1", flight.substr(1));
    ASSERT_TRUE(eventually([&] { return peers.wasPassed("z1"); }));
    // c1 takes the place z1 left, and the gate is full again with b1, a1 and c1 in order of their
    // last progress. d1 therefore costs b1 its place, although a1 was admitted earlier.
    peers.admit("c1", "\x16");
    peers.admit("d1", "\x16");
    EXPECT_TRUE(peers.closed("b1"));
    EXPECT_FALSE(peers.closed("a1"));
    EXPECT_FALSE(peers.closed("c1"));
    EXPECT_EQ(peers.gate.waiting(), 3u);
  }
}

// Whoever holds the most gives way, and among equals the one longest without progress. With p
// holding 1, b 2 and a 3, the newcomer c1 costs a its oldest, a1. With a and b at 2 each, c1
// closes b1, admitted before a1. But a3 in the same position closes its own a1, though b1 is
// older, because "a" already holds as many as "b".
TEST(ClientHelloGate, ANewcomerThatFindsNoRoomTakesAPlaceOfTheAddressHoldingTheMost) {
  struct Case {
    const char* why;
    std::size_t limit;
    std::size_t perPeer;
    std::vector<std::string> waiting;  // admitted in this order, each with one byte
    const char* newcomer;
    const char* closed;
  };
  // "p" plays the phone, its hello half there; the others send one byte and stop.
  const Case cases[] = {
      {"one address floods: its own goes, the phone keeps its one place", 4, 4, {"p1", "a1", "a2", "a3"}, "a4", "a1"},
      {"a lighter address takes one of the heaviest's", 4, 4, {"p1", "a1", "a2", "a3"}, "b1", "a1"},
      {"two heavy addresses: the one holding more gives one up", 6, 6, {"p1", "b1", "b2", "a1", "a2", "a3"}, "c1",
       "a1"},
      {"two as heavy: the longest without progress of either", 5, 5, {"p1", "b1", "a1", "a2", "b2"}, "c1", "b1"},
      {"an address holding as many as the heaviest takes no place from it", 4, 4, {"b1", "b2", "a1", "a2"}, "a3",
       "a1"},
      {"an address at its share gives up its own while there is room", 8, 2, {"a1", "b1", "a2"}, "a3", "a1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Peers peers(c.limit, c.perPeer);
    for (const auto& name : c.waiting) peers.admit(name, "\x16");
    peers.admit(c.newcomer, "\x16");
    // Checks each waiter, so that closing a second one, or the wrong one, fails as well.
    for (const auto& name : c.waiting) EXPECT_EQ(peers.closed(name), name == c.closed) << name;
    EXPECT_FALSE(peers.closed(c.newcomer));
    // One went and one came, so the number waiting is what it was before the newcomer.
    EXPECT_EQ(peers.gate.waiting(), c.waiting.size());
  }
}

// A ClientHello with 32 bytes of random from `seed`, in one record or split in the random's middle.
std::string helloWithRandom(char seed) {
  // Returns the bare message; the callers put it into records. The body is 2 bytes of version, 32
  // of random and 60 of filler, 94 in all, which fits the lowest length byte and leaves the upper
  // two zero.
  std::string body = "\x03\x03";
  // Consecutive values, so a random read one byte off, or put together in the wrong order, does
  // not compare equal.
  for (char index = 0; index < 32; ++index) body.push_back(static_cast<char>(seed + index));
  body += std::string(60, 'x');
  // The zeros are appended as single characters, because a string literal would end at the first
  // of them.
  return std::string(1, '\x01') + '\0' + '\0' + static_cast<char>(body.size()) + body;
}

TEST(ClientHelloGate, TellsTheRandomOfAClientHelloWhereverItsRecordsSplitIt) {
  const std::string hello = helloWithRandom('A');
  const auto random = LanClientHelloGate::clientRandom(bytesOf(record(hello)));
  ASSERT_TRUE(random.has_value());
  // The random begins at offset 6 of the message, after 4 bytes of header and 2 of version.
  EXPECT_EQ(std::string(random->begin(), random->end()), hello.substr(6, 32));
  // The cut at 20 falls inside the random, which covers offsets 6 to 37, so a second record header
  // lies in its midst and has to be left out.
  EXPECT_EQ(LanClientHelloGate::clientRandom(bytesOf(record(hello.substr(0, 20)) + record(hello.substr(20)))), random);
  // 5 bytes of record header and 37 of the message: the random's last byte, at offset 37, is the
  // one left out.
  EXPECT_EQ(LanClientHelloGate::clientRandom(bytesOf(record(hello).substr(0, 5 + 37))), std::nullopt)
      << "one byte of it missing";
  // Its 56 bytes are more than the 43 a random needs, so it is the content and not the length that
  // is refused.
  EXPECT_EQ(LanClientHelloGate::clientRandom(bytesOf("GET / HTTP/1.1\r\n" + std::string(40, 'x'))), std::nullopt);
}

TEST(ClientRandomRecord, KnowsTheRandomsSeenInItsTimeAndWithinItsRoom) {
  // The times are handed in, so ten minutes pass here without any waiting.
  const auto at = std::chrono::steady_clock::time_point{} + 1h;
  const auto random = [](std::uint8_t seed) {
    LanClientRandomRecord::Random bytes{};
    bytes.fill(seed);
    return bytes;
  };
  LanClientRandomRecord record(10min, 3);
  EXPECT_TRUE(record.firstSighting(random(1), at));
  EXPECT_FALSE(record.firstSighting(random(1), at + 1s)) << "seen again";
  EXPECT_TRUE(record.firstSighting(random(2), at + 1s));
  EXPECT_FALSE(record.firstSighting(random(1), at + 9min)) << "within its ten minutes, not renewed by being seen";
  EXPECT_TRUE(record.firstSighting(random(1), at + 10min)) << "forgotten once its time is up";
  // First seen one second later than random 1, it is 9 minutes 59 seconds old and still known,
  // whereas exactly ten minutes was enough to forget the other.
  EXPECT_FALSE(record.firstSighting(random(2), at + 10min));
  // Past its room the oldest goes first, so that a flood of randoms costs no more than the room.
  EXPECT_TRUE(record.firstSighting(random(3), at + 10min));
  // The record held 2, 1 and 3 in order of sighting, so the fourth pushes out 2, although its time
  // is not up yet.
  EXPECT_TRUE(record.firstSighting(random(4), at + 10min));
  EXPECT_EQ(record.size(), 3u);
  EXPECT_TRUE(record.firstSighting(random(2), at + 10min)) << "the oldest, pushed out";
  // Putting 2 back pushed out 1, now the oldest, and left 4 in place.
  EXPECT_FALSE(record.firstSighting(random(4), at + 10min));
}

// A recorded ClientHello played back on new connections is closed, whether it comes whole or in
// pieces; a fresh one from the same address passes.
TEST(ClientHelloGate, ClosesAClientHelloWhoseRandomItSawBefore) {
  const std::string recorded = testing::clientHelloRecords();
  Peers peers(8, 8);
  peers.admit("a1", recorded);
  EXPECT_TRUE(peers.wasPassed("a1"));
  peers.admit("b1", recorded);
  EXPECT_FALSE(peers.wasPassed("b1"));
  EXPECT_TRUE(peers.closed("b1")) << "the same hello again, from another address";
  // Forty bytes stop short of the random's end, at 43 or later, so the gate cannot recognise the
  // hello until the second piece is there.
  peers.admit("c1", recorded.substr(0, 40));
  peers.send("c1", recorded.substr(40));
  ASSERT_TRUE(eventually([&] { return peers.closed("c1"); })) << "again, in two pieces";
  EXPECT_FALSE(peers.wasPassed("c1"));
  // A new flight has a random of its own: it is the hello that is turned away, not the address.
  peers.admit("a2", testing::clientHelloRecords());
  EXPECT_TRUE(peers.wasPassed("a2"));
  EXPECT_EQ(peers.gate.turnedAway(), 2u);
}

TEST(ClientHelloGate, ClosesEveryConnectionStillWaitingWhenItGoes) {
  std::map<std::string, int> ends;
  {
    Peers peers(8, 8);
    peers.admit("a1", "\x16");
    peers.admit("b1", "");
    // The far ends are taken out of Peers before it goes, as its destructor would otherwise close
    // them and leave nothing to read from.
    ends = peers.ends;
    peers.ends.clear();
  }
  for (const auto& [name, fd] : ends) {
    char byte = 0;
    const ssize_t received = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    // EAGAIN would mean the connection is still open. An end of stream and a reset both count as
    // closed: a1 had sent a byte the gate may have left unread.
    EXPECT_TRUE(received == 0 || (received < 0 && errno != EAGAIN)) << name;
    ::close(fd);
  }
}

}  // namespace lan_client_hello_gate_test
}  // namespace kestrova
