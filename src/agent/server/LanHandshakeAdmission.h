#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// Who may run a TLS handshake now, and who waits for a place. Handshakes run before a connection
// slot is taken, so they have bounds of their own: at most `limit` at once, and at most
// `perPeerLimit` of those for one peer address. A connection past its peer's bound waits instead of
// being closed: a phone opens several connections at once as a matter of course. A peer's waiters
// start in the order they came; when places free up, the waiting peers take turns. A waiter whose
// deadline passes is handed back as expired rather than started. At most `perPeerWaitingLimit`
// connections of one peer wait, and `waitingLimit` in all; beyond that admit() refuses.
//
// Only a connection whose ClientHello has arrived whole asks for a place (LanClientHelloGate). When
// every place is taken, the places are shared by address: a newcomer takes the place of the
// handshake that has held its place longest among those of the address holding the most, and only
// when that address holds more than the newcomer's; otherwise the newcomer waits. So an address
// never gains a place from a lighter one, and a phone's one handshake beside any number of other
// addresses runs until its own deadline. The places are the handshake threads' too: each handshake
// holds a thread of the caller's pool while it has its place. The victim's `evict` runs at once,
// under the lock, and must end the handshake quickly; its own release() later gives nothing back.
// Safe from any thread.
//
// Nothing but `evict` runs under the lock: release(), sweep() and drain() hand back the turns that
// were decided, and the caller runs them.
class LanHandshakeAdmission {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Names one place taken; never reused.
  using Place = std::uint64_t;
  // Must be quick and must not call back into the admission.
  using Evict = std::function<void()>;
  // Called once for a waiter: the place it got (to be given back with release()), or nothing when
  // it is not going to get one (deadline passed, or the admission is drained).
  using Proceed = std::function<void(std::optional<Place> place)>;

  struct Turn {
    Proceed proceed;
    std::optional<Place> place;
    void run() { proceed(place); }
  };

  enum class Outcome {
    admitted,  // a place is taken: start the handshake and release() the place afterwards
    waiting,   // kept; `proceed` runs from a later release(), sweep() or drain()
    refused,   // too many connections (of this peer, or in all) wait already; `proceed` is dropped unrun
  };
  struct Admission {
    Outcome outcome = Outcome::refused;
    Place place = 0;  // when admitted
  };

  // Every limit at least 1 (smaller values are taken as 1).
  LanHandshakeAdmission(std::size_t limit, std::size_t perPeerLimit, std::size_t perPeerWaitingLimit,
                        std::size_t waitingLimit);

  // `peer`: the peer's address text; "" when it cannot be told, which all such peers then share.
  // `evict` ends the handshake once it holds a place.
  Admission admit(const std::string& peer, TimePoint deadline, Evict evict, Proceed proceed);
  // Gives the place back (one evicted or given back already is ignored) and hands back the turns
  // this decides: expired waiters, then waiters that got a place.
  [[nodiscard]] std::vector<Turn> release(Place place, TimePoint now);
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
    Evict evict;
    Proceed proceed;
  };
  struct Peer {
    std::size_t running = 0;
    std::deque<Waiter> waiters;  // in arrival order, which is deadline order
  };
  struct Running {
    std::string peer;
    Evict evict;
  };

  // Callers hold lock_.
  Place take(const std::string& peer, Evict evict);
  // Evicts for a newcomer of `peer` when an address holds more places than it; false when none does.
  bool evictForNewcomer(const std::string& peer);
  void decideTurns(TimePoint now, std::vector<Turn>& turns);
  void forgetIfIdle(const std::string& peer);

  const std::size_t limit_;
  const std::size_t perPeerLimit_;
  const std::size_t perPeerWaitingLimit_;
  const std::size_t waitingLimit_;
  mutable std::mutex lock_;
  std::map<Place, Running> running_;                // in the order the handshakes took their place
  std::map<std::string, Peer, std::less<>> peers_;  // only peers with a handshake running or waiting
  std::deque<std::string> waitingPeers_;            // peers with waiters, in the order of their next turn
  std::size_t waiting_ = 0;  // waiters of every peer
  Place nextPlace_ = 1;
};

}  // namespace kestrova
