#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "agent/server/LanClientRandomRecord.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Where an HTTPS connection waits until its ClientHello has arrived whole, before it may ask for a
// handshake place. The system hands a connection over once its peer has sent anything at all, so a
// peer that sends one byte and stops would otherwise rank with a phone whose handshake is under
// way. Waiting here costs a descriptor and nothing else: no thread, no TLS state, and the bytes stay
// in the socket for the TLS library, which reads them only once the connection has its place.
//
// What counts is the stream itself, read without taking it: TLS records of the handshake type,
// the first message in them a ClientHello, and every byte that message's length announces there.
//
//   record:  type u8 (22: handshake) | version u16 (3.x) | length u16 (1 .. 16384) | payload
//   message: type u8 (1: ClientHello) | length u24 | body, carried in one record's payload or more
//
// At most `limit` connections wait here, `perPeerLimit` of them from one peer address, and the
// places are shared by address: a newcomer that finds no room takes the place of a waiter of the
// address that holds the most, the one of them longest without progress (a byte more from its
// peer). Its own address's when it holds as many as any other or is at its share: no address
// gains a place from a lighter one, and a phone's one half-arrived hello is never the one to go
// while another address holds more. A connection is closed once its deadline passes, once what it
// sent cannot begin a ClientHello (or one larger than maxClientHelloBytes), once its peer closes,
// or once its ClientHello is whole but carries a random seen before (LanClientRandomRecord): a
// replay. Safe from any thread.
class LanClientHelloGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Runs once for a connection whose ClientHello is whole, owning `fd` from then on. Runs on the
  // thread that called admit() or on the gate's own thread, never under the gate's lock.
  using Whole = std::function<void(int fd)>;

  enum class Judgement { incomplete, whole, notAClientHello };
  // Records and message as laid out above, up to and including the whole message.
  static constexpr std::size_t maxClientHelloBytes = 65536;

  // What the first bytes a peer sent are.
  static Judgement judge(ByteView firstBytes);
  // The random of the ClientHello that the first bytes begin (laid out as above), once enough of
  // it is there; bytes that judge() does not take as a ClientHello's beginning give none.
  static std::optional<LanClientRandomRecord::Random> clientRandom(ByteView firstBytes);

  // Every limit at least 1 (smaller values are taken as 1).
  LanClientHelloGate(std::size_t limit, std::size_t perPeerLimit);
  // Closes every connection still waiting and joins the gate's thread.
  ~LanClientHelloGate();
  LanClientHelloGate(const LanClientHelloGate&) = delete;
  LanClientHelloGate& operator=(const LanClientHelloGate&) = delete;

  // Starts the thread that watches the waiting connections. Throws std::system_error when it cannot
  // be started (or its event descriptors cannot be made); admit() then closes what it cannot pass.
  void start();

  // Takes the connection over: `whole` runs at once when its ClientHello is whole already, later
  // when the rest arrives before `deadline`; otherwise the gate closes it. `peer`: the peer's
  // address text ("" when it cannot be told, which all such peers then share).
  void admit(int fd, const std::string& peer, TimePoint deadline, Whole whole);

  std::size_t waiting() const;
  std::size_t waiting(const std::string& peer) const;
  // Connections closed here unserved since the start: before their ClientHello was whole, or
  // as a replay.
  std::uint64_t turnedAway() const;

 private:
  using Id = std::uint64_t;
  struct Waiter {
    int fd = -1;
    std::string peer;
    TimePoint deadline;
    Whole whole;
    std::size_t bytesSeen = 0;
    std::uint64_t lastProgress = 0;  // position in the order of the waiters' last progress
  };
  enum class Look { waiting, whole, closed };

  void run();
  // Peeks at what the peer sent; `scratch` is the caller's buffer.
  static Look look(int fd, Bytes& scratch, std::size_t& bytesSeen);
  // Whether a connection whose ClientHello is whole (in `firstBytes`) carries a random not seen
  // before; records it.
  bool freshHello(ByteView firstBytes);
  // Callers hold lock_.
  void makeRoomFor(const std::string& peer);
  // Takes the waiter out and closes its connection, or hands it (and its `whole`) to the caller.
  void close(std::map<Id, Waiter>::iterator waiter);
  void extract(std::map<Id, Waiter>::iterator waiter, int& fd, Whole& whole);
  void wakeThread() const;

  const std::size_t limit_;
  const std::size_t perPeerLimit_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  Bytes scratch_;  // the gate thread's
  LanClientRandomRecord randoms_;

  mutable std::mutex lock_;
  std::map<Id, Waiter> waiters_;
  std::set<std::pair<TimePoint, Id>> deadlines_;  // of every waiter, the nearest first
  std::map<std::string, std::size_t, std::less<>> waitingByPeer_;  // only peers with a waiter
  Id nextId_ = 1;
  std::uint64_t progressOrder_ = 0;
  std::uint64_t turnedAway_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrova
