/*
 * Holds accepted sockets until a whole TLS ClientHello has arrived, then hands each to its
 * callback with the bytes still unread. admit() looks once on the caller's thread and passes a
 * complete, fresh hello at once; otherwise the socket becomes a waiter, watched through epoll by
 * the thread that start() made. That thread looks again on each arrival, and closes waiters that
 * fail, finish early or run past their deadline. Waiters, per-peer counts and deadlines change
 * together under lock_, while callbacks run outside it.
 */
#include "agent/server/LanClientHelloGate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova {
namespace {

// A TLS record header is one type byte, two version bytes and a two-byte length, high byte first.
constexpr std::uint8_t handshakeRecordType = 22;
constexpr std::uint8_t recordMajorVersion = 3;
constexpr std::size_t recordHeaderBytes = 5;
constexpr std::size_t maxRecordPayload = 16384;
constexpr std::uint8_t clientHelloMessageType = 1;
// A handshake message starts with one type byte and a three-byte length that does not count these
// four bytes.
constexpr std::size_t messageHeaderBytes = 4;
// In the ClientHello's body: its legacy version (u16), then the random.
constexpr std::size_t randomOffset = messageHeaderBytes + 2;
// The wake-up descriptor's key in the event set; waiters' keys start at 1.
constexpr std::uint64_t wakeKey = 0;

}  // namespace

// Walks the records and gathers the message header, which may itself be split between them.
// Example: 22 3 1 2 0 announces a record of 512 bytes; 1 0 1 252 at its start gives a message of 4
// + 508 = 512. If maxClientHelloBytes allows that, the answer is whole once 5 + 512 = 517 bytes
// are there.
LanClientHelloGate::Judgement LanClientHelloGate::judge(ByteView bytes) {
  std::size_t at = 0;       // where the next record starts
  std::size_t carried = 0;  // message bytes in the records before it
  std::uint8_t messageHeader[messageHeaderBytes] = {};
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    // Each byte is judged as soon as it is there, so a peer speaking something else is turned away
    // without waiting for a full header.
    if (bytes[at] != handshakeRecordType) return Judgement::notAClientHello;
    if (left > 1 && bytes[at + 1] != recordMajorVersion) return Judgement::notAClientHello;
    if (left < recordHeaderBytes) return Judgement::incomplete;
    const std::size_t length = (std::size_t{bytes[at + 3]} << 8) | bytes[at + 4];
    // An empty record would carry the message no further, so it is refused along with an oversized
    // one.
    if (length == 0 || length > maxRecordPayload) return Judgement::notAClientHello;
    const std::size_t present = std::min(length, left - recordHeaderBytes);
    for (std::size_t index = 0; index < present && carried + index < messageHeaderBytes; ++index) {
      messageHeader[carried + index] = bytes[at + recordHeaderBytes + index];
    }
    const std::size_t known = carried + present;
    // The first message byte must be present before it is compared; until then the array holds
    // only its initial zero.
    if (known >= 1 && messageHeader[0] != clientHelloMessageType) return Judgement::notAClientHello;
    if (known >= messageHeaderBytes) {
      const std::size_t messageLength = messageHeaderBytes + ((std::size_t{messageHeader[1]} << 16) |
                                                              (std::size_t{messageHeader[2]} << 8) | messageHeader[3]);
      if (messageLength > maxClientHelloBytes) return Judgement::notAClientHello;
      if (known >= messageLength) return Judgement::whole;
    }
    if (present < length) return Judgement::incomplete;
    carried = known;
    at += recordHeaderBytes + length;
  }
  return Judgement::incomplete;
}

// Needs only the message up to the end of the random, so an incomplete hello can give one too.
// Positions count message bytes without record headers, which lets the random span records.
std::optional<LanClientRandomRecord::Random> LanClientHelloGate::clientRandom(ByteView bytes) {
  if (judge(bytes) == Judgement::notAClientHello) return std::nullopt;
  LanClientRandomRecord::Random random{};
  std::size_t carried = 0;  // message bytes in the records before the next
  for (std::size_t at = 0; at + recordHeaderBytes <= bytes.size();) {
    const std::size_t length = (std::size_t{bytes[at + 3]} << 8) | bytes[at + 4];
    const std::size_t present = std::min(length, bytes.size() - at - recordHeaderBytes);
    for (std::size_t index = 0; index < present; ++index) {
      const std::size_t position = carried + index;
      if (position >= randomOffset + random.size()) return random;
      if (position >= randomOffset) random[position - randomOffset] = bytes[at + recordHeaderBytes + index];
    }
    carried += present;
    if (carried >= randomOffset + random.size()) return random;
    at += recordHeaderBytes + length;
  }
  return std::nullopt;
}

// Raises both limits to at least 1, so that a newcomer can have a place even when 0 was passed.
LanClientHelloGate::LanClientHelloGate(std::size_t limit, std::size_t perPeerLimit)
    : limit_(std::max<std::size_t>(limit, 1)), perPeerLimit_(std::max<std::size_t>(perPeerLimit, 1)) {}

LanClientHelloGate::~LanClientHelloGate() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // Joined without holding lock_, which the thread needs in order to see stopping_.
  if (thread_.joinable()) {
    wakeThread();
    thread_.join();
  }
  {
    std::lock_guard guard(lock_);
    while (!waiters_.empty()) close(waiters_.begin());
  }
  // The descriptors go last: closing a waiter still takes its socket out of the event set.
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

void LanClientHelloGate::start() {
  // A second call does nothing while the thread exists. Descriptors are made only if absent, so a
  // call after a failed one goes on with those already there.
  if (thread_.joinable()) return;
  if (epollFd_ < 0) epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make the ClientHello gate's event set");
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make the ClientHello gate's wake-up");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeKey;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lan-api.hello");
    run();
  });
}

// Takes over the socket: it is either given to `whole` or closed here. The callback may run on the
// caller's thread before this returns, or later on the gate's thread.
void LanClientHelloGate::admit(int fd, const std::string& peer, TimePoint deadline, Whole whole) {
  Bytes scratch;
  std::size_t bytesSeen = 0;
  const Look first = look(fd, scratch, bytesSeen);
  const bool replayed = first == Look::whole && !freshHello(ByteView(scratch.data(), bytesSeen));
  if (first == Look::whole && !replayed) {
    whole(fd);
    return;
  }
  std::lock_guard guard(lock_);
  // Without a running thread nobody would watch the socket or its deadline, so it is closed
  // instead of kept.
  if (replayed || first == Look::closed || stopping_ || !thread_.joinable()) {
    ::close(fd);
    ++turnedAway_;
    return;
  }
  // Done before the newcomer is entered, so that it cannot be chosen as the one to go.
  makeRoomFor(peer);
  const Id id = nextId_++;
  const auto waiter =
      waiters_.emplace(id, Waiter{fd, peer, deadline, std::move(whole), bytesSeen, ++progressOrder_}).first;
  ++waitingByPeer_[peer];
  deadlines_.emplace(deadline, id);
  // Edge-triggered: the bytes are only peeked at, so the socket stays readable; what wakes the gate
  // is each arrival of more.
  epoll_event event{};
  // Adding a socket that is already readable reports it at once, so bytes that came between the
  // first look and this call are not missed.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(waiter);
    return;
  }
  // The thread waits for the nearest deadline: it must look again when this one is nearer.
  if (deadlines_.begin()->second == id) wakeThread();
}

std::size_t LanClientHelloGate::waiting() const {
  std::lock_guard guard(lock_);
  return waiters_.size();
}

std::size_t LanClientHelloGate::waiting(const std::string& peer) const {
  std::lock_guard guard(lock_);
  const auto found = waitingByPeer_.find(peer);
  return found == waitingByPeer_.end() ? 0 : found->second;
}

std::uint64_t LanClientHelloGate::turnedAway() const {
  std::lock_guard guard(lock_);
  return turnedAway_;
}

// Peeks without consuming or blocking, so the handshake can later read the same bytes from the
// start. bytesSeen is written only when bytes were there; otherwise the caller's value stands.
LanClientHelloGate::Look LanClientHelloGate::look(int fd, Bytes& scratch, std::size_t& bytesSeen) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return Look::closed;
  // Asks for at least one byte: a zero-length read would return 0, which below means the peer has
  // closed.
  const std::size_t wanted = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(queued, 0)), 1,
                                                     maxClientHelloBytes);
  if (scratch.size() < wanted) scratch.resize(wanted);
  const ssize_t got = ::recv(fd, scratch.data(), wanted, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return Look::closed;
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Look::waiting : Look::closed;
  bytesSeen = static_cast<std::size_t>(got);
  switch (judge(ByteView(scratch.data(), bytesSeen))) {
    case Judgement::whole: return Look::whole;
    case Judgement::notAClientHello: return Look::closed;
    case Judgement::incomplete: break;
  }
  // At the cap a further look could show no more bytes, so a hello still incomplete here cannot be
  // completed.
  return bytesSeen >= maxClientHelloBytes ? Look::closed : Look::waiting;
}

bool LanClientHelloGate::freshHello(ByteView firstBytes) {
  const auto random = clientRandom(firstBytes);
  return random && randoms_.firstSighting(*random, std::chrono::steady_clock::now());
}

// Closes at most one waiter. Example with limit 4 and share 3: A holds 3 and B holds 1. A newcomer
// from B finds the gate full and A heavier, so A loses a waiter; a newcomer from A is at its share
// and replaces one of A's own.
void LanClientHelloGate::makeRoomFor(const std::string& peer) {
  const auto held = waitingByPeer_.find(peer);
  const std::size_t own = held == waitingByPeer_.end() ? 0 : held->second;
  const bool atShare = own >= perPeerLimit_;
  if (!atShare && waiters_.size() < limit_) return;
  // The address that gives a place up: the heaviest other one when it holds more than the
  // newcomer's, else the newcomer's own.
  std::size_t heaviest = 0;
  for (const auto& [address, count] : waitingByPeer_) {
    if (address != peer) heaviest = std::max(heaviest, count);
  }
  const bool fromOwn = atShare || heaviest <= own;
  auto victim = waiters_.end();
  for (auto candidate = waiters_.begin(); candidate != waiters_.end(); ++candidate) {
    const Waiter& waiter = candidate->second;
    const bool ofOwn = waiter.peer == peer;
    if (fromOwn ? !ofOwn : (ofOwn || waitingByPeer_.find(waiter.peer)->second != heaviest)) continue;
    // Among the candidates the one whose last progress lies furthest back goes; lastProgress is a
    // running number, not a time.
    if (victim == waiters_.end() || waiter.lastProgress < victim->second.lastProgress) victim = candidate;
  }
  if (victim != waiters_.end()) close(victim);
}

// The callback is dropped without being called. Needs lock_ held, as extract() does.
void LanClientHelloGate::close(std::map<Id, Waiter>::iterator waiter) {
  int fd = -1;
  Whole unused;
  extract(waiter, fd, unused);
  ::close(fd);
  ++turnedAway_;
}

// Removes the waiter from every index but leaves its socket open for the caller. The entry itself
// is erased last, because the steps before it still read its peer, deadline and id.
void LanClientHelloGate::extract(std::map<Id, Waiter>::iterator waiter, int& fd, Whole& whole) {
  fd = waiter->second.fd;
  whole = std::move(waiter->second.whole);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  deadlines_.erase({waiter->second.deadline, waiter->first});
  const auto count = waitingByPeer_.find(waiter->second.peer);
  // No address stays with a count of zero, so the map does not grow with peers that have left.
  if (--count->second == 0) waitingByPeer_.erase(count);
  waiters_.erase(waiter);
}

void LanClientHelloGate::wakeThread() const {
  const std::uint64_t one = 1;
  // The result can be ignored: a write refused because the counter is full means the descriptor is
  // readable already.
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void LanClientHelloGate::run() {
  std::vector<epoll_event> events(64);
  std::vector<std::pair<int, Whole>> passed;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      if (!deadlines_.empty()) {
        // Rounded up, so that the wait does not end just short of the deadline and spin: 0.4 ms
        // left waits 1 ms. A deadline already past is clamped to 0, as a negative timeout would
        // wait without end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first -
                                                                       std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
      }
    }
    // Waits without the lock. A wake-up written just before this call is not lost, since the
    // eventfd keeps its count until read.
    const int count = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
    if (count < 0 && errno != EINTR) return;
    {
      std::lock_guard guard(lock_);
      for (int index = 0; index < count; ++index) {
        const epoll_event& event = events[static_cast<std::size_t>(index)];
        const std::uint64_t key = event.data.u64;
        // The peer sends nothing more: a ClientHello not whole by now never will be.
        const bool peerFinished = (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        if (key == wakeKey) {
          std::uint64_t drained = 0;
          // The wake-up is level-triggered, so left unread it would end every later wait at once.
          [[maybe_unused]] const auto read = ::read(wakeFd_, &drained, sizeof drained);
          continue;
        }
        // A waiter that went meanwhile (evicted by a newcomer) leaves a key found nowhere.
        const auto waiter = waiters_.find(key);
        if (waiter == waiters_.end()) continue;
        std::size_t bytesSeen = waiter->second.bytesSeen;
        switch (look(waiter->second.fd, scratch_, bytesSeen)) {
          case Look::whole: {
            if (!freshHello(ByteView(scratch_.data(), bytesSeen))) {
              close(waiter);
              break;
            }
            int fd = -1;
            Whole whole;
            extract(waiter, fd, whole);
            // Only collected here; the callback runs after the lock is released, so it does not
            // hold up admit() or the counters.
            passed.emplace_back(fd, std::move(whole));
            break;
          }
          case Look::closed: close(waiter); break;
          case Look::waiting:
            if (peerFinished) {
              close(waiter);
            } else if (bytesSeen > waiter->second.bytesSeen) {
              waiter->second.bytesSeen = bytesSeen;
              waiter->second.lastProgress = ++progressOrder_;
            }
            break;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      // Runs after the events, so a hello completed in the same round still passes. Each close()
      // erases the first deadline, which moves the loop on.
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        close(waiters_.find(deadlines_.begin()->second));
      }
    }
    for (auto& [fd, whole] : passed) whole(fd);
    passed.clear();
  }
}

}  // namespace kestrova
