#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kestrova {

// Who may start a TLS handshake. Handshakes run before a connection slot is taken, so they have a
// bound of their own: at most `limit` at once, and at most `perPeerLimit` of those for any one peer
// address. Without the second bound one peer that opens silent connections would hold every
// handshake place until the handshake deadline and shut every other phone out. Safe from any thread.
class LanHandshakeAdmission {
 public:
  // Both limits at least 1 (smaller values are taken as 1).
  LanHandshakeAdmission(std::size_t limit, std::size_t perPeerLimit);

  // Takes a place for `peer` (the peer's address text; "" when it cannot be told, which all such
  // peers then share) when both bounds allow it.
  bool tryAdmit(const std::string& peer);
  // Gives back a place taken by tryAdmit() for the same peer; one never taken is ignored.
  void release(const std::string& peer);

  std::size_t inFlight() const;
  std::size_t inFlight(const std::string& peer) const;

 private:
  const std::size_t limit_;
  const std::size_t perPeerLimit_;
  mutable std::mutex lock_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> perPeer_;  // only peers with a handshake in flight
};

}  // namespace kestrova
