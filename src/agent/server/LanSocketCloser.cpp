/*
 * Drains and closes sockets on one background thread. close() half-closes a socket and queues it
 * under the lock; run() moves the queue into its own list, gives each socket one advance() per
 * round and closes those that report done. Only the queue, the count and the stop flag are shared,
 * so draining runs without the lock.
 */
#include "agent/server/LanSocketCloser.h"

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

LanSocketCloser::LanSocketCloser(std::chrono::milliseconds closeTimeout, std::size_t discardLimit)
    : closeTimeout_(closeTimeout), discardLimit_(discardLimit) {
  // The thread starts in the body, when every member it uses is already constructed.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lan-api.plainclose");
    run();
  });
}

LanSocketCloser::~LanSocketCloser() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LanSocketCloser::close(int fd) {
  if (fd < 0) return;
  // The peer learns at once that the answer is complete, whatever it still sends.
  ::shutdown(fd, SHUT_WR);
  {
    std::lock_guard guard(lock_);
    // Once the worker is stopping it may never empty the queue again, so the socket is then closed
    // by the caller below; fd set to -1 marks a handover.
    if (!stopping_) {
      incoming_.push_back(Closing{fd, std::chrono::steady_clock::now() + closeTimeout_, 0});
      ++pending_;
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  wake_.notify_all();
}

std::size_t LanSocketCloser::pending() const {
  std::lock_guard guard(lock_);
  return pending_;
}

bool LanSocketCloser::advance(Closing& closing, std::chrono::steady_clock::time_point now) const {
  std::uint8_t sink[65536];
  // Bounded per round so that one chatty peer cannot starve the others; the rest waits for the next.
  for (int round = 0; round < 16; ++round) {
    // Checked before each read, so the total can pass the limit by up to one buffer: with a limit
    // of 100000, two full reads make 131072 and the third round ends it.
    if (closing.discarded > discardLimit_) return true;
    const ssize_t count = ::recv(closing.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (count > 0) {
      closing.discarded += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) return true;  // the peer closed: nothing more will come
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return true;
  }
  int unacknowledged = 0;
  if (::ioctl(closing.fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return true;
  return now >= closing.deadline;
}

void LanSocketCloser::run() {
  std::vector<Closing> closing;
  std::vector<pollfd> watched;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      // Sleeps only with nothing to drain; otherwise new sockets and a stop are noticed after the
      // poll below, which waits at most about 5 ms.
      if (closing.empty()) wake_.wait(guard, [this] { return stopping_ || !incoming_.empty(); });
      if (stopping_) break;
      for (auto& entry : incoming_) closing.push_back(entry);
      incoming_.clear();
    }

    const auto now = std::chrono::steady_clock::now();
    const auto finishedFrom =
        std::partition(closing.begin(), closing.end(), [&](Closing& entry) { return !advance(entry, now); });
    const auto finished = static_cast<std::size_t>(closing.end() - finishedFrom);
    for (auto entry = finishedFrom; entry != closing.end(); ++entry) ::close(entry->fd);
    closing.erase(finishedFrom, closing.end());
    if (finished > 0) {
      // Counted down after the closes, so pending() includes a socket until it is really closed.
      std::lock_guard guard(lock_);
      pending_ -= finished;
    }
    if (closing.empty()) continue;

    // Wakes early when a peer sends or closes; otherwise looks at the acknowledgements again after
    // the poll interval.
    watched.clear();
    for (const auto& entry : closing) watched.push_back(pollfd{entry.fd, POLLIN, 0});
    ::poll(watched.data(), watched.size(), static_cast<int>(pollInterval.count()));
  }
  for (const auto& entry : closing) ::close(entry.fd);
  std::lock_guard guard(lock_);
  for (const auto& entry : incoming_) ::close(entry.fd);
  incoming_.clear();
  pending_ = 0;
}

}  // namespace kestrova
