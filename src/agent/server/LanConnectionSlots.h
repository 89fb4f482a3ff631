#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova {

// The connection slots that the plain-HTTP and HTTPS listeners share: at most `limit` connections
// are served at once, and at most `perAddressLimit` of them for one peer address, so that one
// address holding connections open cannot shut every other phone out. A phone opens only a few
// connections at once (a transfer fetches over two, and a few transfers run side by side), far
// below its share.
//
// A connection is busy from the moment its request has proved who sent it until the answer is
// written, and idle otherwise: waiting for a request, or carrying one that nobody vouches for yet
// (markBusy() / markIdle(); a new slot starts idle). So a peer without credentials can never hold a
// slot that a paired phone needs, however slowly it sends, and however many addresses it sends
// from. When a newcomer finds no slot, an idle connection gives its slot up, busy ones never:
//   - the newcomer's address holds its share: the longest-idle connection of that address;
//   - every slot is taken: an idle connection of the address that holds the most slots (between
//     equals, the one idle the longest), whichever address that is;
//   - no such connection: the newcomer is refused.
// So only connections with a request to answer can fill the slots against a paired phone; idle ones
// from many addresses, one each, take turns instead. The victim's `evict` runs at once, under the
// slots' lock, to wake whatever waits on its connection (a shutdown(2) of its socket); its slot
// counts for the newcomer from then on, and its own giveBack() later does nothing. Safe from any
// thread.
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
  // The connection has an authenticated request to answer, and may not be evicted until markIdle().
  void markBusy(Ticket ticket);
  // The connection waits for its next request again; it now counts as idle the shortest.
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
    std::uint64_t idleSince = 0;  // position in the order in which connections became idle
  };
  using Holders = std::map<Ticket, Holder>;

  // Callers hold lock_.
  int heldBy(const std::string& address) const;
  Holders::iterator longestIdleOf(const std::string& address);
  Holders::iterator victimFor();
  void evict(Holders::iterator victim);

  const int limit_;
  const int perAddressLimit_;
  mutable std::mutex lock_;
  Holders holders_;
  std::map<std::string, int, std::less<>> heldByAddress_;  // only addresses that hold a slot
  Ticket nextTicket_ = 1;
  bool closed_ = false;
  std::uint64_t idleOrder_ = 0;
};

}  // namespace kestrova
