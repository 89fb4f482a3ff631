#include "platform/net/SocketCloser.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova {
namespace {

// A plain socket: shutting its sending side is the whole step.
class PlainSocketClosing final : public SocketCloser::Connection {
 public:
  explicit PlainSocketClosing(int fd) : fd_(fd) {}
  ~PlainSocketClosing() override { ::close(fd_); }
  int fd() const override { return fd_; }
  Step endSending() override {
    // Whatever shutdown says, what is left to do is the same: drain, then close.
    ::shutdown(fd_, SHUT_WR);
    return Step::done;
  }

 private:
  const int fd_;
};

}  // namespace

ssize_t SocketCloser::Connection::dropReceived(std::uint8_t* sink, std::size_t size) {
  return ::recv(fd(), sink, size, MSG_DONTWAIT);
}

SocketCloser::SocketCloser(std::chrono::milliseconds closeTimeout, std::size_t discardLimit, std::string threadName,
                           std::size_t maxPending)
    : closeTimeout_(closeTimeout), discardLimit_(discardLimit), maxPending_(maxPending) {
  thread_ = std::thread([this, name = std::move(threadName)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run();
  });
}

SocketCloser::~SocketCloser() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SocketCloser::close(int fd, std::size_t stillToCome) {
  if (fd < 0) return;
  close(std::make_unique<PlainSocketClosing>(fd), stillToCome);
}

void SocketCloser::close(std::unique_ptr<Connection> connection, std::size_t stillToCome) {
  if (!connection) return;
  Closing closing{nullptr, std::chrono::steady_clock::now() + closeTimeout_};
  closing.stillToCome = stillToCome;
  const auto first = connection->endSending();
  if (first == Connection::Step::failed) return;  // nothing to wait for: let go of it now
  closing.sendingEnded = first == Connection::Step::done;
  closing.connection = std::move(connection);
  {
    std::lock_guard guard(lock_);
    if (!stopping_ && pending_ < maxPending_) {
      incoming_.push_back(std::move(closing));
      ++pending_;
    }
  }
  // Not taken (the closer is full or going away): let go of it now.
  if (closing.connection) {
    closing.connection->abandon();
    return;
  }
  wake_.notify_all();
}

std::size_t SocketCloser::pending() const {
  std::lock_guard guard(lock_);
  return pending_;
}

bool SocketCloser::advance(Closing& closing, std::chrono::steady_clock::time_point now) const {
  Connection& connection = *closing.connection;
  if (!closing.sendingEnded) {
    const auto step = connection.endSending();
    if (step == Connection::Step::failed) return true;
    closing.sendingEnded = step == Connection::Step::done;
  }
  if (closing.sendingEnded) {
    std::uint8_t sink[65536];
    // Bounded per round so that one chatty peer cannot starve the others; the rest waits for the next.
    for (int round = 0; round < 16; ++round) {
      if (closing.discarded > discardLimit_) return true;
      const ssize_t count = connection.dropReceived(sink, sizeof sink);
      if (count > 0) {
        closing.discarded += static_cast<std::size_t>(count);
        continue;
      }
      if (count == 0) return true;  // the peer closed: nothing more will come
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return true;
    }
    // A peer known to be sending yet may merely pause: its bytes arriving after the close would
    // reset the connection under the answer it has not read.
    if (closing.discarded < closing.stillToCome) return now >= closing.deadline;
    int unacknowledged = 0;
    if (::ioctl(connection.fd(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return true;
  }
  return now >= closing.deadline;
}

void SocketCloser::run() {
  std::vector<Closing> closing;
  std::vector<pollfd> watched;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      if (closing.empty()) wake_.wait(guard, [this] { return stopping_ || !incoming_.empty(); });
      if (stopping_) break;
      for (auto& entry : incoming_) closing.push_back(std::move(entry));
      incoming_.clear();
    }

    const auto now = std::chrono::steady_clock::now();
    const auto finishedFrom =
        std::partition(closing.begin(), closing.end(), [&](Closing& entry) { return !advance(entry, now); });
    const auto finished = static_cast<std::size_t>(closing.end() - finishedFrom);
    closing.erase(finishedFrom, closing.end());  // letting go of a connection closes its socket
    if (finished > 0) {
      std::lock_guard guard(lock_);
      pending_ -= finished;
    }
    if (closing.empty()) continue;

    // Wakes early when a peer sends or closes, or a full socket takes more; otherwise looks at the
    // acknowledgements again after the poll interval.
    watched.clear();
    for (const auto& entry : closing) {
      watched.push_back(pollfd{entry.connection->fd(), static_cast<short>(entry.sendingEnded ? POLLIN : POLLOUT), 0});
    }
    ::poll(watched.data(), watched.size(), static_cast<int>(pollInterval.count()));
  }
  for (auto& entry : closing) entry.connection->abandon();
  closing.clear();
  std::lock_guard guard(lock_);
  for (auto& entry : incoming_) entry.connection->abandon();
  incoming_.clear();
  pending_ = 0;
}

}  // namespace kestrova
