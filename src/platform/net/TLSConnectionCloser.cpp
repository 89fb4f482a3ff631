#include "platform/net/TLSConnectionCloser.h"

#include <algorithm>
#include <poll.h>
#include <pthread.h>

namespace kestrova {

TLSConnectionCloser::TLSConnectionCloser(std::chrono::milliseconds closeTimeout) : closeTimeout_(closeTimeout) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lan-api.closer");
    run();
  });
}

TLSConnectionCloser::~TLSConnectionCloser() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TLSConnectionCloser::close(std::shared_ptr<TLSSocket> connection) {
  if (!connection) return;
  {
    std::lock_guard guard(lock_);
    if (!stopping_) {
      incoming_.push_back(Closing{std::move(connection), std::chrono::steady_clock::now() + closeTimeout_});
      ++pending_;
    }
  }
  wake_.notify_all();
}

std::size_t TLSConnectionCloser::pending() const {
  std::lock_guard guard(lock_);
  return pending_;
}

bool TLSConnectionCloser::advance(Closing& closing, std::chrono::steady_clock::time_point now) {
  TLSSocket& connection = *closing.connection;
  if (!closing.writeSideClosed) {
    const auto outcome = connection.finishWriting();
    if (outcome == TLSSocket::Outcome::failed) return true;
    if (outcome == TLSSocket::Outcome::done) closing.writeSideClosed = true;
  }
  if (closing.writeSideClosed) {
    const auto drained = connection.discardIncoming();
    if (drained != TLSSocket::Outcome::done) return true;  // the peer closed, or an error
    const auto unacknowledged = connection.unacknowledgedBytes();
    if (!unacknowledged || *unacknowledged == 0) return true;
  }
  return now >= closing.deadline;
}

void TLSConnectionCloser::run() {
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
    const auto finishedFrom = std::partition(closing.begin(), closing.end(),
                                             [now](Closing& entry) { return !advance(entry, now); });
    const auto finished = static_cast<std::size_t>(closing.end() - finishedFrom);
    closing.erase(finishedFrom, closing.end());  // dropping the last reference closes the socket
    if (finished > 0) {
      std::lock_guard guard(lock_);
      pending_ -= finished;
    }
    if (closing.empty()) continue;

    // Wakes early when a peer sends or closes; otherwise looks at the acknowledgements again after
    // the poll interval.
    watched.clear();
    for (const auto& entry : closing) {
      watched.push_back(pollfd{entry.connection->fd(), static_cast<short>(entry.writeSideClosed ? POLLIN : POLLOUT), 0});
    }
    ::poll(watched.data(), watched.size(), static_cast<int>(pollInterval.count()));
  }
  for (auto& entry : closing) entry.connection->cancel();
  std::lock_guard guard(lock_);
  for (auto& entry : incoming_) entry.connection->cancel();
  incoming_.clear();
  pending_ = 0;
}

}  // namespace kestrova
