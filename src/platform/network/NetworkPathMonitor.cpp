/*
 * Joins a netlink listener to path reading: kernel messages tell only when to look, and the whole
 * path is read again each time.
 */
#include "platform/network/NetworkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace kestrova {

NetworkPathMonitor::NetworkPathMonitor(Handler handler)
    : handler_(std::move(handler)),
      listener_(SOCK_RAW, NETLINK_ROUTE,
                RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                "rtnetlink socket", "rtnetlink bind") {}

NetworkPathMonitor::~NetworkPathMonitor() = default;

void NetworkPathMonitor::start() {
  // The one callback serves both the first delivery and later changes. It captures this, which the
  // deleted copy operations keep in place.
  const auto deliver = [this] { handler_(NetworkPath::current()); };
  // Any kernel message about links, addresses or routes may change the path.
  listener_.start(deliver, [](const char*, std::size_t) { return true; }, deliver);
}

}  // namespace kestrova
