/*
 * Waits on a netlink socket and a stop eventfd with one poll() in a background thread. The
 * constructor opens both descriptors, start() launches run(), and the destructor signals the
 * eventfd and joins. The callbacks run on that thread, so state they share with other threads
 * needs its own synchronisation.
 */
#include "platform/net/NetlinkListener.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kestrova {

NetlinkListener::NetlinkListener(int type, int protocol, std::uint32_t groups, const char* socketFailure,
                                 const char* bindFailure) {
  socket_ = FileDescriptor(::socket(AF_NETLINK, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!socket_.valid()) throw std::system_error(errno, std::generic_category(), socketFailure);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), bindFailure);
  }
  stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

NetlinkListener::~NetlinkListener() {
  // The write must precede the join: run() polls without a time-out, and this wakes it when the
  // socket is silent.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void NetlinkListener::start(Callback started, IsRelevant isRelevant, Callback changed) {
  // Callbacks passed to a later call are dropped, and the first ones stay in use.
  if (thread_.joinable()) return;
  thread_ = std::thread([this, started = std::move(started), isRelevant = std::move(isRelevant),
                         changed = std::move(changed)] { run(started, isRelevant, changed); });
}

void NetlinkListener::run(const Callback& started, const IsRelevant& isRelevant, const Callback& changed) {
  if (started) started();
  pollfd descriptors[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    if (::poll(descriptors, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping wins over pending messages. POLLERR does not end the loop, because the read below
    // collects the error, such as ENOBUFS after an overflow.
    if (descriptors[1].revents || (descriptors[0].revents & POLLNVAL)) return;
    bool relevant = false;
    // The socket is non-blocking, so recvmsg fails once the queue is empty and ends this loop
    // instead of hanging.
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
        if (errno == ENOBUFS) {
          relevant = true;
          continue;
        }
        break;  // drained
      }
      if (sender.nl_pid != 0) continue;
      if (isRelevant(buffer, static_cast<std::size_t>(count))) relevant = true;
    }
    // Three relevant messages in one burst give a single call.
    if (relevant) changed();
  }
}

}  // namespace kestrova
