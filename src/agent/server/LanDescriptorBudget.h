#pragma once

#include <cstddef>

namespace kestrova {

// How many connections the LAN server lets its peers keep waiting, derived from the descriptors the
// process may have open. Whatever peers do, the agent must keep descriptors for its own work (the
// files it serves and stages, the device registry, its status and state files, its logs): a
// quarter of the limit, and never fewer than ownReserveMinimum. Of the rest, the connections the
// server holds by design come first (every connection slot, every handshake place and a job past
// its place, everything the two closers may hold); what is left is the room for waiting, half for
// connections whose ClientHello has not arrived whole yet and half for those whose ClientHello is
// whole, so that a flood of the first kind never takes the room of the second. The room is never
// below minimumWaiting (a handshake must be able to wait at all) nor above maximumWaiting.
struct LanDescriptorBudget {
  static constexpr std::size_t ownReserveMinimum = 256;
  static constexpr std::size_t minimumWaiting = 16;
  static constexpr std::size_t maximumWaiting = 2048;

  std::size_t clientHelloWaiting = 0;  // HTTPS connections whose ClientHello is not whole yet
  std::size_t handshakeWaiting = 0;    // HTTPS connections with a whole ClientHello, waiting for a place

  // `descriptorLimit`: the soft limit the process runs under; `connectionSlots` and
  // `handshakePlaces`: what the server holds by design.
  static LanDescriptorBudget forLimit(std::size_t descriptorLimit, std::size_t connectionSlots,
                                      std::size_t handshakePlaces);
  // The process's soft limit on open descriptors now (RLIMIT_NOFILE); a limit that cannot be read
  // counts as the usual 1024.
  static std::size_t processLimit();
};

}  // namespace kestrova
