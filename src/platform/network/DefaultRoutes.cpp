/*
 * Asks the kernel for its routes over a netlink socket and turns the gateways of default routes
 * into text. gateways() sends one dump request, then reads datagrams and hands each message that
 * answers it to collectGateway(), which filters and appends. Reading ends at the kernel's done or
 * error message, a time-out or a failed read. Whatever was gathered by then is returned, so a list
 * can be partial.
 */
#include "platform/network/DefaultRoutes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/files/FileDescriptor.h"

namespace kestrova {
namespace {

// Applies to each wait for a datagram, not to the whole dump.
constexpr int kReplyWaitMilliseconds = 2000;

struct DumpRequest {
  nlmsghdr header;
  rtmsg route;
};

// Appends the gateway of `message` when it is a unicast default route of the main table.
void collectGateway(const nlmsghdr* message, std::vector<std::string>& gateways) {
  if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
  // This field has only 8 bits, so a table such as 1000 does not fit; RTA_TABLE, when present,
  // carries the full number and replaces it.
  unsigned table = route->rtm_table;
  const rtattr* gateway = nullptr;
  int remaining = static_cast<int>(RTM_PAYLOAD(message));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
    if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
      std::uint32_t value = 0;
      std::memcpy(&value, RTA_DATA(attribute), sizeof value);
      table = value;
    }
    if (attribute->rta_type == RTA_GATEWAY) gateway = attribute;
  }
  // Checked only after the loop, since the table and gateway attributes may come in either order.
  if (table != RT_TABLE_MAIN || gateway == nullptr) return;
  const std::size_t size = route->rtm_family == AF_INET ? 4 : 16;
  // inet_ntop reads 4 or 16 bytes by family alone, so a shorter attribute would be read past its
  // end.
  if (RTA_PAYLOAD(gateway) < size) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(route->rtm_family, RTA_DATA(gateway), text, sizeof text) == nullptr) return;
  gateways.emplace_back(text);
}

}  // namespace

std::vector<std::string> DefaultRoutes::gateways() {
  const FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return {};
  DumpRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // AF_UNSPEC gets IPv4 and IPv6 routes from one dump.
  request.route.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return {};

  std::vector<std::string> gateways;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    // A kernel that never finishes its dump must not hang the path read.
    pollfd ready{socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, kReplyWaitMilliseconds) <= 0) return gateways;
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got <= 0) return gateways;
    // Port 0 is the kernel; datagrams from other senders are dropped.
    if (from.nl_pid != 0) continue;
    int remaining = static_cast<int>(got);
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return gateways;
      collectGateway(message, gateways);
    }
  }
}

}  // namespace kestrova
