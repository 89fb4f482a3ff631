#include "platform/network/NetworkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kestrova {

NetworkPathMonitor::NetworkPathMonitor(Handler handler) : handler_(std::move(handler)) {
  socket_ = FileDescriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket_.valid()) throw std::system_error(errno, std::generic_category(), "rtnetlink socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "rtnetlink bind");
  }
  stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

NetworkPathMonitor::~NetworkPathMonitor() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void NetworkPathMonitor::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void NetworkPathMonitor::run() {
  handler_(NetworkPath::current());
  pollfd descriptors[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    if (::poll(descriptors, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (descriptors[1].revents || (descriptors[0].revents & POLLNVAL)) return;
    bool changed = false;
    for (;;) {
      sockaddr_nl sender{};
      iovec part{buffer, sizeof buffer};
      msghdr header{};
      header.msg_name = &sender;
      header.msg_namelen = sizeof sender;
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      const ssize_t count = ::recvmsg(socket_.get(), &header, 0);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // messages were lost: read the path anew all the same
          changed = true;
          continue;
        }
        break;  // drained
      }
      if (sender.nl_pid == 0) changed = true;  // port 0 is the kernel
    }
    if (changed) handler_(NetworkPath::current());
  }
}

}  // namespace kestrova
