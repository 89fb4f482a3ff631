#include "agent/server/LanTLSReadAhead.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "agent/server/HTTPRequest.h"
#include "platform/net/ParkedThreads.h"

namespace kestrova {
namespace {

constexpr std::string_view headTerminator = "\r\n\r\n";
// The most one receive asks for: the socket's own read-ahead gives about this much at a time.
constexpr std::size_t receiveBytes = 256 * 1024;

}  // namespace

void LanTLSReadAhead::start(TLSSocket& socket, std::uint64_t streamOffset) {
  {
    std::lock_guard guard(lock_);
    if (running_) return;
  }
  if (begin_ < end_) return;
  if (!wake_.valid()) {
    wake_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return;
  }
  if (!buffer_) buffer_.reset(new std::uint8_t[capacity]);
  begin_ = end_ = 0;
  streamOffset_ = streamOffset;
  searchedTo_ = bodyFrom_ = bodyLength_ = 0;
  digest_ = nullptr;
  bodyHash_.reset();  // waits for the last body's hash, which reads the buffer about to be reused
  {
    std::lock_guard guard(lock_);
    running_ = true;
  }
  try {
    ParkedThreads::shared().run([this, &socket] {
      read(socket);
      // Told under the lock: once stop() sees the flag, this object may go at once.
      std::lock_guard guard(lock_);
      running_ = false;
      ended_.notify_all();
    });
  } catch (...) {
    std::lock_guard guard(lock_);
    running_ = false;
  }
}

void LanTLSReadAhead::stop() {
  std::unique_lock lock(lock_);
  if (!running_) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  ended_.wait(lock, [&] { return !running_; });
  lock.unlock();
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);  // the wake is spent either way
  // A body left part read is hashed by whoever reads the rest: this hash is let go at once.
  if (!digest_) bodyHash_.reset();
}

std::size_t LanTLSReadAhead::take(std::uint8_t* into, std::size_t maxLength) {
  const std::size_t count = std::min(maxLength, end_ - begin_);
  if (count > 0) std::memcpy(into, buffer_.get() + begin_, count);
  begin_ += count;
  return count;
}

std::function<std::string()> LanTLSReadAhead::bodyDigest(std::uint64_t bodyStart, std::size_t length) {
  if (!digest_ || length != bodyLength_ || bodyStart != streamOffset_ + bodyFrom_) return nullptr;
  return std::exchange(digest_, nullptr);
}

void LanTLSReadAhead::read(TLSSocket& socket) {
  for (;;) {
    std::size_t room = capacity - end_;
    // Once the request's length is known, nothing past its end.
    if (bodyFrom_ > 0) room = std::min(room, bodyFrom_ + bodyLength_ - end_);
    if (room == 0) return;
    const auto got = socket.receiveIntoUnlessWoken(buffer_.get() + end_, std::min(room, receiveBytes), wake_.get());
    if (got.outcome != TLSSocket::Outcome::done) return;
    end_ += got.count;
    if (!received()) return;
  }
}

bool LanTLSReadAhead::received() {
  if (bodyFrom_ == 0) {
    const std::string_view seen(reinterpret_cast<const char*>(buffer_.get()), end_);
    const std::size_t from = searchedTo_ < headTerminator.size() ? 0 : searchedTo_ - (headTerminator.size() - 1);
    const std::size_t at = seen.find(headTerminator, from);
    if (at == std::string_view::npos) {
      searchedTo_ = end_;
      return end_ <= headSizeCap;
    }
    const std::int64_t length = HTTPRequest::parse(seen.substr(0, at)).contentLength();
    bodyFrom_ = at + headTerminator.size();
    // A body that cannot be held whole is left to the connection's own reads.
    if (length < 0 || static_cast<std::uint64_t>(length) > capacity - bodyFrom_) return false;
    bodyLength_ = static_cast<std::size_t>(length);
    if (bodyLength_ > 0) bodyHash_.emplace(buffer_.get() + bodyFrom_, bodyLength_);
  }
  const std::size_t bodyEnd = bodyFrom_ + bodyLength_;
  if (bodyHash_) bodyHash_->received(std::min(end_, bodyEnd) - bodyFrom_);
  if (end_ < bodyEnd) return true;
  if (bodyHash_) digest_ = bodyHash_->finishAlongside(bodyLength_);
  return false;
}

}  // namespace kestrova
