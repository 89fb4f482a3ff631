#include "platform/power/PowerSupplyWatch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace kestrova {
namespace {

constexpr std::uint32_t kKernelEventGroup = 1;

}  // namespace

PowerSupplyWatch::PowerSupplyWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  socket_ = FileDescriptor(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!socket_.valid()) throw std::system_error(errno, std::generic_category(), "device event socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelEventGroup;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "device event socket");
  }
  stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

PowerSupplyWatch::~PowerSupplyWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool PowerSupplyWatch::isPowerSupplyEvent(const char* message, std::size_t length) {
  const std::string_view whole(message, length);
  std::size_t start = 0;
  while (start < whole.size()) {
    std::size_t end = whole.find('\0', start);
    if (end == std::string_view::npos) end = whole.size();
    if (whole.substr(start, end - start) == "SUBSYSTEM=power_supply") return true;
    start = end + 1;
  }
  return false;
}

void PowerSupplyWatch::run() {
  pollfd descriptors[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  char buffer[8192];
  for (;;) {
    if (::poll(descriptors, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (descriptors[1].revents || (descriptors[0].revents & POLLNVAL)) return;
    bool relevant = false;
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
        if (errno == ENOBUFS) {  // the socket overflowed: a supply event may be among the lost
          relevant = true;
          continue;
        }
        break;  // drained
      }
      // Port 0 is the kernel; anything else on this group is a process pretending.
      if (sender.nl_pid != 0) continue;
      if (isPowerSupplyEvent(buffer, static_cast<std::size_t>(count))) relevant = true;
    }
    if (relevant) changed_();
  }
}

}  // namespace kestrova
