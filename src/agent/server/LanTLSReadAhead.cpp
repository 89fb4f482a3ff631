#include "agent/server/LanTLSReadAhead.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/net/ParkedThreads.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// The most one receive asks for: the socket's own read-ahead gives about this much at a time.
constexpr std::size_t receiveBytes = 256 * 1024;

}  // namespace

struct LanTLSReadAhead::Follower {
  std::mutex lock;  // guards the five below
  std::condition_variable moved;
  std::size_t received = 0;  // body bytes in
  bool whole = false;        // every body byte is in
  bool cancelled = false;
  bool waiting = false;      // the reader's thread waits for bytes
  bool ended = false;        // the reader's thread touches nothing any more
};

LanTLSReadAhead::~LanTLSReadAhead() {
  stop();
  endFollower(true);
}

void LanTLSReadAhead::follow(const HTTPRequest& head) {
  auto follower = std::make_shared<Follower>();
  auto result = std::make_shared<std::promise<std::optional<Bytes>>>();
  worked_ = std::make_shared<std::future<std::optional<Bytes>>>(result->get_future());
  follower_ = follower;
  const std::uint8_t* const body = buffer_.get() + bodyFrom_;
  const std::size_t length = bodyLength_;
  auto job = [follower, result, body, length, work = work_, head] {
    std::size_t handed = 0;
    try {
      // Not having a reader, or failing to make one, leaves the body to be opened by its request.
      const auto reader = work(head);
      if (!reader) result->set_value(std::nullopt);
      for (; reader;) {
        std::unique_lock guard(follower->lock);
        follower->waiting = true;
        follower->moved.wait(guard, [&] { return follower->cancelled || follower->whole || follower->received > handed; });
        follower->waiting = false;
        if (follower->cancelled) break;
        const bool whole = follower->whole;
        handed = follower->received;
        guard.unlock();
        if (whole) {
          result->set_value(reader->finish(ByteView(body, length)));
          break;
        }
        reader->received(ByteView(body, handed));
      }
    } catch (...) {
      try {
        result->set_exception(std::current_exception());
      } catch (const std::future_error&) {
        // The value was set already.
      }
    }
    std::lock_guard guard(follower->lock);
    follower->ended = true;
    follower->moved.notify_all();
  };
  try {
    ParkedThreads::shared().run(std::move(job));
  } catch (...) {
    // No thread to open on: the request opens its body itself.
    follower_.reset();
    worked_.reset();
  }
}

void LanTLSReadAhead::endFollower(bool cancel) {
  if (!follower_) return;
  std::unique_lock guard(follower_->lock);
  // A body that will not be whole here is never finished.
  if (cancel || !follower_->whole) follower_->cancelled = true;
  follower_->moved.notify_all();
  follower_->moved.wait(guard, [&] { return follower_->ended; });
  guard.unlock();
  follower_.reset();
}

void LanTLSReadAhead::start(TLSSocket& socket, std::uint64_t streamOffset, LanHTTPConnectionIO::AheadBodyWork work) {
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
  bodyWhole_ = false;
  digest_ = nullptr;
  // The last body's hash and reader read the buffer about to be reused: they are waited for.
  bodyHash_.reset();
  endFollower(false);
  work_ = std::move(work);
  worked_.reset();
  while (readingEnded_.tryAcquire()) {
    // The end of a reading that stop() did not wait for.
  }
  {
    std::lock_guard guard(lock_);
    running_ = true;
    underWay_ = false;
  }
  try {
    ParkedThreads::shared().run([this, &socket] {
      read(socket);
      // Told under the lock: once stop() sees the flag, this object may go at once.
      std::lock_guard guard(lock_);
      running_ = false;
      underWay_ = false;
      ended_.notify_all();
      readingEnded_.signal();
    });
  } catch (...) {
    std::lock_guard guard(lock_);
    running_ = false;
  }
}

std::optional<std::chrono::steady_clock::time_point> LanTLSReadAhead::stop(std::chrono::milliseconds patience) {
  std::optional<std::chrono::steady_clock::time_point> cutUnderWay;
  bool waitsForTheRest = false;
  {
    std::lock_guard guard(lock_);
    waitsForTheRest = running_ && patience.count() > 0 && underWay_;
  }
  // The rest of a request on its way comes soon: read whole here, its body comes with its hash and
  // what its reader made of it. The wait is on the clock, without the lock.
  if (waitsForTheRest) {
    const auto deadline = clock_.monotonicNow() + patience;
    while (clock_.waitUntil(readingEnded_, deadline)) {
      // start() took every signal left by readings before this one: this is its end.
      std::lock_guard guard(lock_);
      if (!running_) break;
    }
  }
  {
    std::unique_lock lock(lock_);
    if (running_ && underWay_) cutUnderWay = lastReceived_;
    if (running_) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      ended_.wait(lock, [&] { return !running_; });
      lock.unlock();
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);  // the wake is spent either way
    }
  }
  // A body left part read (the reading stopped, or ended by itself) is hashed and opened by whoever
  // reads the rest: this hash and reader go at once. A whole one's go on for its request.
  if (!bodyWhole_) {
    bodyHash_.reset();
    endFollower(true);
    worked_.reset();
  }
  return cutUnderWay;
}

std::size_t LanTLSReadAhead::take(std::uint8_t* into, std::size_t maxLength) {
  const std::size_t count = std::min(maxLength, end_ - begin_);
  if (count > 0) std::memcpy(into, buffer_.get() + begin_, count);
  begin_ += count;
  return count;
}

LanHTTPConnectionIO::BodyReadAhead LanTLSReadAhead::body(std::uint64_t bodyStart, std::size_t length) {
  if (!digest_ || length != bodyLength_ || bodyStart != streamOffset_ + bodyFrom_) return {};
  LanHTTPConnectionIO::BodyReadAhead done{std::exchange(digest_, nullptr), nullptr};
  if (worked_) done.worked = [worked = std::exchange(worked_, nullptr)] { return worked->get(); };
  return done;
}

void LanTLSReadAhead::read(TLSSocket& socket) {
  for (;;) {
    std::size_t room = capacity - end_;
    // Once the request's length is known, nothing past its end.
    if (bodyFrom_ > 0) room = std::min(room, bodyFrom_ + bodyLength_ - end_);
    if (room == 0) return;
    const auto got = socket.receiveIntoUnlessWoken(buffer_.get() + end_, std::min(room, receiveBytes), wake_.get());
    if (got.outcome != TLSSocket::Outcome::done) return;
    const auto receivedAt = clock_.monotonicNow();
    end_ += got.count;
    {
      // Noted before the bytes are handed on (received()), so that whoever has seen them finds the
      // reading under way since their time. A request they end ends the reading just after.
      std::lock_guard guard(lock_);
      underWay_ = true;
      lastReceived_ = receivedAt;
    }
    if (!received()) return;
  }
}

bool LanTLSReadAhead::received() {
  if (bodyFrom_ == 0) {
    const std::string_view seen(reinterpret_cast<const char*>(buffer_.get()), end_);
    const std::size_t from =
        searchedTo_ < HTTPRequest::headTerminator.size() ? 0 : searchedTo_ - (HTTPRequest::headTerminator.size() - 1);
    const std::size_t at = seen.find(HTTPRequest::headTerminator, from);
    if (at == std::string_view::npos) {
      searchedTo_ = end_;
      return end_ <= HTTPRequest::headSizeCap;
    }
    const HTTPRequest head = HTTPRequest::parse(seen.substr(0, at));
    const std::int64_t length = head.contentLength();
    bodyFrom_ = at + HTTPRequest::headTerminator.size();
    // A body that cannot be held whole is left to the connection's own reads, and so is one whose
    // client waits for the go-ahead that only the connection's thread gives.
    if (length < 0 || static_cast<std::uint64_t>(length) > capacity - bodyFrom_ || head.expectsContinue()) return false;
    bodyLength_ = static_cast<std::size_t>(length);
    if (bodyLength_ > 0) {
      bodyHash_.emplace(buffer_.get() + bodyFrom_, bodyLength_);
      if (work_) follow(head);
    }
  }
  const std::size_t bodyEnd = bodyFrom_ + bodyLength_;
  const std::size_t bodyIn = std::min(end_, bodyEnd) - bodyFrom_;
  if (bodyHash_) bodyHash_->received(bodyIn);
  const bool whole = end_ >= bodyEnd;
  if (follower_) {
    std::lock_guard guard(follower_->lock);
    follower_->received = bodyIn;
    follower_->whole = whole;
    if (follower_->waiting) follower_->moved.notify_all();
  }
  if (!whole) return true;
  bodyWhole_ = true;
  if (bodyHash_) digest_ = bodyHash_->finishAlongside(bodyLength_);
  return false;
}

}  // namespace kestrova
