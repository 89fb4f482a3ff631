#include "agent/server/LanPeerProgress.h"

#include <cstddef>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kestrova {
namespace {

// The kernel's tcp_info goes on past the C library's: these are its next fields, in its order.
struct TCPInfoWithByteCounts {
  tcp_info base;
  std::uint64_t pacingRate;
  std::uint64_t maxPacingRate;
  std::uint64_t bytesAcked;
  std::uint64_t bytesReceived;
};

}  // namespace

std::uint64_t LanPeerProgress::bytesReceived(int fd) {
  TCPInfoWithByteCounts info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  // A kernel too old for the field gives a shorter structure.
  if (length < offsetof(TCPInfoWithByteCounts, bytesReceived) + sizeof info.bytesReceived) return 0;
  return info.bytesReceived;
}

}  // namespace kestrova
