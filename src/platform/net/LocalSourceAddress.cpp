/*
 * Finds the source address for a destination by letting the kernel choose it: parse the host,
 * connect a datagram socket, read back its local end and format it as text.
 */
#include "platform/net/LocalSourceAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/files/FileDescriptor.h"
#include "platform/net/IPAddressText.h"

namespace kestrova {

std::optional<std::string> LocalSourceAddress::ipv4Toward(std::string_view host, std::uint16_t port) {
  const auto octets = IPAddressText::parseIPv4(host);
  if (!octets) return std::nullopt;
  FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  // The octets are already in network order and are copied as they are; only the port needs htons.
  std::copy(octets->begin(), octets->end(), reinterpret_cast<std::uint8_t*>(&remote.sin_addr));
  // Connecting makes the kernel pick a route and fix the source address, so getsockname() must
  // come after it.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace kestrova
