/*
 * Sends one M-SEARCH datagram per target and then gathers the replies that reach the same socket
 * until a fixed deadline. All the searches leave before the first receive, so the replies to
 * different targets arrive mixed, and a host may appear several times. The short receive time-out
 * lets the loop look at the deadline while the network is silent.
 */
#include "platform/net/SSDPSearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/files/FileDescriptor.h"
#include "platform/net/IPAddressText.h"
#include "platform/net/SocketCalls.h"

namespace kestrova {

std::string SSDPSearch::searchMessage(const std::string& host, std::uint16_t port, const std::string& searchTarget) {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: " + host + ":" + std::to_string(port) + "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: " + searchTarget + "\r\n\r\n";
}

std::vector<SSDPAnswer> SSDPSearch::search(const Options& options) {
  const auto destinationAddress = IPAddressText::parseIPv4(options.destinationHost);
  if (!destinationAddress) return {};
  FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {};
  SocketCalls::setReceiveTimeout(socket.get(), options.receiveTimeout);
  const int ttl = options.multicastTTL;
  ::setsockopt(socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(options.destinationPort);
  // The octets are copied without swapping, since sin_addr is already in network order.
  std::copy(destinationAddress->begin(), destinationAddress->end(), reinterpret_cast<std::uint8_t*>(&destination.sin_addr));
  for (const auto& target : options.searchTargets) {
    const std::string message = searchMessage(options.destinationHost, options.destinationPort, target);
    (void)::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                   sizeof destination);
  }

  std::vector<SSDPAnswer> answers;
  // A datagram longer than 8192 bytes is cut to that size, and the kernel drops the rest.
  std::array<char, 8192> buffer;  // one buffer for every datagram
  const auto deadline = std::chrono::steady_clock::now() + options.listenFor;
  // The deadline is checked only between receives: with the defaults, a wait begun at 2,900 ms may
  // last until 3,150 ms.
  while (std::chrono::steady_clock::now() < deadline) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
      // An expired receive time-out shows up as EAGAIN, so it means another look at the deadline,
      // not the end of the search.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (received == 0 || sender.sin_family != AF_INET) continue;
    char senderText[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sender.sin_addr, senderText, sizeof senderText) == nullptr) continue;
    answers.push_back(SSDPAnswer{std::string(buffer.data(), static_cast<std::size_t>(received)), senderText});
  }
  return answers;
}

}  // namespace kestrova
