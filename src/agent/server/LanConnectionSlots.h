#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

// The connection slots that the plain-HTTP and HTTPS listeners share: at most `limit` connections
// are served at once, and at most `perAddressLimit` of them for one peer address.
//
// A connection is busy while it carries a request that may not be cut off: from the moment the
// request proved who sent it (or, for a request open to anyone, once it is read whole) until its
// answer is written (markBusy() / markIdle(); a new slot starts idle). A busy connection is never
// evicted. A connection also remembers whether it has ever carried an authenticated request: a
// paired phone's kept-alive connection has, a silent or unknown peer's has not. When a newcomer
// finds no slot, an idle connection gives its slot up:
//   - the newcomer's address already holds its share: the idle one of that address waiting longest
//     without progress (taking its slot, or having a request of its own answered), authenticated
//     or not. A new connection has carried nothing yet, though it may be its phone's next request
//     on its way: a phone at its share gives up its stalest kept-alive connection for it, never
//     the newer one;
//   - otherwise ranked by what it has earned and never by how many its address holds (a phone
//     opens several connections at once, and an address per connection costs an attacker
//     nothing): one that never carried an authenticated request goes before any that did, and
//     between equals the one waiting longest without progress goes first;
//   - no idle connection to give: the newcomer is refused.
// So a phone's kept-alive connection is evicted for another address only when every slot holds a
// connection that has carried an authenticated request. The victim's `evict` runs at once, under the slots' lock, to
// wake whatever waits on its connection (a shutdown(2) of its socket); its slot counts for the
// newcomer from then on, its own giveBack() later does nothing, and its markBusy() answers false,
// so that nothing it has read of a request is ever run. Safe from any thread.
class LanConnectionSlots {
 public:
  static constexpr int defaultLimit = 64;
  static constexpr int defaultPerAddressLimit = 32;

  // Names one slot taken; never reused.
  using Ticket = std::uint64_t;
  // Must be quick and must not call back into the slots.
  using Evict = std::function<void()>;

  // Every limit at least 1 (smaller values are taken as 1).
  explicit LanConnectionSlots(int limit = defaultLimit, int perAddressLimit = defaultPerAddressLimit);

  // A slot for a connection from `address` ("" when it cannot be told, which all such share), idle,
  // possibly at another's expense (see above); nothing when refused.
  std::optional<Ticket> take(const std::string& address, Evict evict);
  // The server is stopping: evicts every connection, busy ones too, so that whatever waits on a
  // peer (a body being read, a file being sent) ends now, and refuses every later take.
  void closeAll();
  // Gives the slot back; a ticket evicted or given back already is ignored.
  void giveBack(Ticket ticket);
  // The connection carries a request to answer and may not be evicted until markIdle();
  // `authenticated`: the request proved who sent it, which the connection keeps to its end. False
  // when the slot is no longer the connection's (evicted): then nothing of the request may run.
  [[nodiscard]] bool markBusy(Ticket ticket, bool authenticated = true);
  // The connection waits for its next request again; its answer written counts as its progress.
  void markIdle(Ticket ticket);

  int inUse() const;
  int inUse(const std::string& address) const;
  // Slots whose connection waits for its next request.
  int idle() const;
  int limit() const { return limit_; }
  int perAddressLimit() const { return perAddressLimit_; }

 private:
  struct Holder {
    std::string address;
    Evict evict;
    bool busy = false;
    bool earned = false;              // has carried an authenticated request
    std::uint64_t lastProgress = 0;  // position in the order of the connections' last progress
  };
  using Holders = std::map<Ticket, Holder>;

  // Callers hold lock_.
  int heldBy(const std::string& address) const;
  // The idle connection to give up first, of one address at its share or of all (nullptr); end()
  // when none.
  Holders::iterator victimFor(const std::string* address);
  void evict(Holders::iterator victim);

  const int limit_;
  const int perAddressLimit_;
  mutable std::mutex lock_;
  Holders holders_;
  std::map<std::string, int, std::less<>> heldByAddress_;  // only addresses that hold a slot
  Ticket nextTicket_ = 1;
  bool closed_ = false;
  std::uint64_t progressOrder_ = 0;
};

}  // namespace kestrova
