#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {

// Who may run a TLS handshake now, and who waits for a place. Handshakes run before a connection
// slot is taken, so they have bounds of their own: at most `limit` at once, and at most
// `perPeerLimit` of those for one peer address, so that one peer opening silent connections cannot
// hold every place and shut other phones out. A connection beyond either bound waits instead of
// being closed: a phone opens several connections at once as a matter of course. A peer's waiters
// start in the order they came; when places free up, the waiting peers take turns. A waiter whose
// deadline passes is handed back as expired rather than started. At most `perPeerWaitingLimit`
// connections of one peer wait; beyond that admit() refuses. Safe from any thread.
//
// Nothing runs under the lock: release(), sweep() and drain() hand back the turns that were decided,
// and the caller runs them.
class LanHandshakeAdmission {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Called once for a waiter: true when it has a place (to be given back with release()), false
  // when it is not going to get one (deadline passed, or the admission is drained).
  using Proceed = std::function<void(bool admitted)>;

  struct Turn {
    Proceed proceed;
    bool admitted = false;
    void run() { proceed(admitted); }
  };

  enum class Admission {
    admitted,  // a place is taken: start the handshake and release() the place afterwards
    waiting,   // kept; `proceed` runs from a later release(), sweep() or drain()
    refused,   // too many of this peer's connections wait already; `proceed` is dropped unrun
  };

  // Every limit at least 1 (smaller values are taken as 1).
  LanHandshakeAdmission(std::size_t limit, std::size_t perPeerLimit, std::size_t perPeerWaitingLimit);

  // `peer`: the peer's address text; "" when it cannot be told, which all such peers then share.
  Admission admit(const std::string& peer, TimePoint deadline, Proceed proceed);
  // Gives back a place taken for the same peer (one never taken is ignored) and hands back the
  // turns this decides: expired waiters, then waiters that got a place.
  [[nodiscard]] std::vector<Turn> release(const std::string& peer, TimePoint now);
  // The same without giving a place back: hands back the waiters whose deadline passed by `now`.
  [[nodiscard]] std::vector<Turn> sweep(TimePoint now);
  // Every waiter, as not admitted; later admissions still work.
  [[nodiscard]] std::vector<Turn> drain();

  std::size_t inFlight() const;
  std::size_t inFlight(const std::string& peer) const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    TimePoint deadline;
    Proceed proceed;
  };
  struct Peer {
    std::size_t running = 0;
    std::deque<Waiter> waiters;  // in arrival order, which is deadline order
  };

  void decideTurns(TimePoint now, std::vector<Turn>& turns);
  void forgetIfIdle(const std::string& peer);

  const std::size_t limit_;
  const std::size_t perPeerLimit_;
  const std::size_t perPeerWaitingLimit_;
  mutable std::mutex lock_;
  std::size_t total_ = 0;
  std::map<std::string, Peer, std::less<>> peers_;  // only peers with a handshake running or waiting
  std::deque<std::string> waitingPeers_;            // peers with waiters, in the order of their next turn
};

}  // namespace kestrova
