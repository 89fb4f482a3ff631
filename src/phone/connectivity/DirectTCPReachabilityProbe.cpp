/*
 * Answers whether any address of a URL's host accepts a TCP connection before a deadline or a
 * stop. The probe works out the port, takes a numeric host as it is or has a name resolved on a
 * detached worker, orders the addresses by family and races non-blocking connects over them. One
 * deadline covers lookup and connects together. A stop writes to an eventfd that both waits poll
 * beside their own descriptors, so it must be registered before either begins. The count of
 * running lookups is the state that all probes share.
 */
#include "phone/connectivity/DirectTCPReachabilityProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "phone/connectivity/Seconds.h"
#include "platform/files/FileDescriptor.h"
#include "platform/net/URLComponents.h"

namespace kestrova {
namespace {

// An absent or empty port falls back to the scheme's default; one that is present but unusable
// gives nothing, so the probe fails instead of trying the default.
std::optional<std::uint16_t> portOf(const URLComponents& parts) {
  if (parts.port && !parts.port->empty()) {
    // Five characters hold every port up to 65535 and keep the sum far from overflow; "000080" is
    // therefore refused, while "00080" reads as 80.
    if (parts.port->size() > 5) return std::nullopt;
    unsigned long value = 0;
    for (const char digit : *parts.port) {
      if (!std::isdigit(static_cast<unsigned char>(digit))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(digit - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
  std::string scheme = parts.scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "https" ? 443 : 80;
}

// An empty result stands for every kind of lookup failure. The stream hint keeps getaddrinfo from
// listing the same address once per socket type.
std::vector<DirectTCPReachabilityProbe::Address> addressesOf(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  std::vector<DirectTCPReachabilityProbe::Address> addresses;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Guards the copy below, which would otherwise run past the fixed-size storage.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    DirectTCPReachabilityProbe::Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::atomic<std::size_t> runningLookups{0};

// One lookup on a worker thread of its own. The worker owns a share of it, so a probe that stops
// waiting simply drops its share and the result with it.
struct ProbeLookup {
  FileDescriptor done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex lock;
  std::vector<DirectTCPReachabilityProbe::Address> addresses;  // guarded by lock
};

// Null means that no lookup was started: the limit is reached, or the descriptor or the thread
// could not be created.
std::shared_ptr<ProbeLookup> startLookup(const std::string& host, std::uint16_t port,
                                         const DirectTCPReachabilityProbe::Resolver& resolver) {
  // The slot is taken first and given back if it was one too many, so simultaneous callers cannot
  // both claim the last one. With 32 running, fetch_add returns 32 and the call is refused.
  if (runningLookups.fetch_add(1) >= DirectTCPReachabilityProbe::maximumRunningLookups) {
    runningLookups.fetch_sub(1);
    return nullptr;
  }
  auto lookup = std::make_shared<ProbeLookup>();
  try {
    if (!lookup->done.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Everything is captured by value because the detached thread may outlive the probe and its
    // arguments. Its share of the lookup also keeps the eventfd open for the write below.
    std::thread([lookup, host, port, resolver] {
      std::vector<DirectTCPReachabilityProbe::Address> found;
      try {
        found = resolver(host, port);
      } catch (...) {
        // A lookup that fails resolves to nothing.
      }
      {
        std::lock_guard guard(lookup->lock);
        lookup->addresses = std::move(found);
      }
      // Signalled only after the addresses are stored, so a waiter that sees the descriptor
      // readable finds the result complete.
      const std::uint64_t one = 1;
      (void)!::write(lookup->done.get(), &one, sizeof one);
      runningLookups.fetch_sub(1);
    }).detach();
  } catch (const std::exception&) {
    runningLookups.fetch_sub(1);
    return nullptr;
  }
  return lookup;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Polls `fds` until one is ready or `until`; the number ready, 0 at `until`, -1 on an error.
int pollUntil(std::vector<pollfd>& fds, SteadyTime until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return 0;
    // The added millisecond makes up for the truncation above: with 0.4 ms left the count is 0,
    // and poll(0) would spin until the time is reached. The cap keeps the value within an int.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// Connects to the addresses in turn, each attempt given a head start before the next joins it.
bool connectsToAny(const std::vector<DirectTCPReachabilityProbe::Address>& addresses, int wakeFd, SteadyTime deadline) {
  constexpr auto attemptDelay = std::chrono::milliseconds(DirectTCPReachabilityProbe::connectionAttemptDelayMilliseconds);
  std::vector<FileDescriptor> attempts;
  std::size_t nextAddress = 0;
  SteadyTime nextStart = std::chrono::steady_clock::now();
  // Starts the next address that can be started; true when it connected at once.
  const auto startNext = [&] {
    while (nextAddress < addresses.size()) {
      const auto& address = addresses[nextAddress++];
      FileDescriptor socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!socket.valid()) continue;
      if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return true;
      if (errno == EINPROGRESS) {
        attempts.push_back(std::move(socket));
        nextStart = std::chrono::steady_clock::now() + attemptDelay;
        return false;
      }
      // Refused or unreachable at once: the next address goes now.
    }
    return false;
  };

  if (startNext()) return true;
  for (;;) {
    // Nothing pending and no address left means that each one failed, so the answer need not wait
    // for the deadline.
    if (attempts.empty()) {
      if (nextAddress >= addresses.size()) return false;
      if (startNext()) return true;
      continue;
    }
    const bool moreToStart = nextAddress < addresses.size();
    std::vector<pollfd> watched{{wakeFd, POLLIN, 0}};
    for (const auto& attempt : attempts) watched.push_back({attempt.get(), POLLOUT, 0});
    // While addresses remain, the wait ends at the next start at the latest; afterwards only the
    // deadline limits it.
    const int ready = pollUntil(watched, moreToStart ? std::min(deadline, nextStart) : deadline);
    // Checked before the sockets, so a stop wins over a connection that completes in the same
    // wait.
    if (ready < 0 || watched[0].revents != 0) return false;
    bool failed = false;
    // Runs backwards because erasing an attempt shifts those behind it: after attempts[2] goes,
    // watched[2] still matches attempts[1]. Index 0 is the wake descriptor and is left out.
    for (std::size_t index = watched.size() - 1; index >= 1; --index) {
      if (watched[index].revents == 0) continue;
      int error = 0;
      socklen_t length = sizeof error;
      // A ready socket has only finished connecting; SO_ERROR tells success (0) from a refusal.
      if (::getsockopt(watched[index].fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return true;
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(index - 1));
      failed = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A failure starts the next address early: if the second attempt begins at 250 ms and is
    // refused at 260 ms, the third starts at 260 ms and the fourth is due at 510 ms.
    if ((failed || now >= nextStart) && startNext()) return true;
  }
}

}  // namespace

std::vector<DirectTCPReachabilityProbe::Address> DirectTCPReachabilityProbe::systemResolve(const std::string& host,
                                                                                          std::uint16_t port) {
  auto found = addressesOf(host, port, AI_ADDRCONFIG);
  // AI_ADDRCONFIG hides loopback-only families on a machine without other addresses; ask again
  // without it.
  if (found.empty()) found = addressesOf(host, port, 0);
  return found;
}

// Takes one address from each family per round, so families 6, 6, 6, 4 become 6, 4, 6, 6. One
// unresponsive family thus delays the other by a single head start.
std::vector<DirectTCPReachabilityProbe::Address> DirectTCPReachabilityProbe::interleavedByFamily(
    const std::vector<Address>& addresses) {
  if (addresses.empty()) return {};
  const auto firstFamily = addresses.front().storage.ss_family;
  std::deque<Address> first;
  std::deque<Address> other;
  for (const auto& address : addresses) (address.storage.ss_family == firstFamily ? first : other).push_back(address);
  std::vector<Address> ordered;
  while (!first.empty() || !other.empty()) {
    for (auto* family : {&first, &other}) {
      if (family->empty()) continue;
      ordered.push_back(family->front());
      family->pop_front();
    }
  }
  return ordered;
}

bool DirectTCPReachabilityProbe::racingProbe(const std::string& url, double timeoutSeconds, std::stop_token stop) {
  return racingProbeWithResolver(url, timeoutSeconds, std::move(stop), &DirectTCPReachabilityProbe::systemResolve);
}

bool DirectTCPReachabilityProbe::racingProbeWithResolver(const std::string& url, double timeoutSeconds,
                                                         std::stop_token stop, const Resolver& resolver) {
  const auto parts = URLComponents::parse(url);
  if (!parts || !parts->host || parts->decodedHost().empty()) return false;
  const auto port = portOf(*parts);
  if (!port) return false;
  if (stop.stop_requested()) return false;

  // The cap of a million seconds keeps a huge time-out from overflowing the conversion and the
  // clock arithmetic.
  const auto deadline = std::chrono::steady_clock::now() + connectivity::microsecondsOf(std::min(timeoutSeconds, 1e6));
  // Declared before the stop callback and so destroyed after it. The callback's destructor waits
  // for a call running on another thread, so nothing writes to a closed descriptor. It is never
  // read, so a stop raised between the two waits still ends the second.
  const FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return false;
  // Registered before anything starts, so a stop at any later moment wakes the polls below.
  const std::stop_callback onStop(stop, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  if (stop.stop_requested()) return false;

  const std::string host = parts->decodedHost();
  // AI_NUMERICHOST only parses the text and asks no name server, so it can run on this thread.
  std::vector<Address> addresses = addressesOf(host, *port, AI_NUMERICHOST);
  if (addresses.empty()) {
    const auto lookup = startLookup(host, *port, resolver);
    if (!lookup) return false;
    std::vector<pollfd> watched{{wake.get(), POLLIN, 0}, {lookup->done.get(), POLLIN, 0}};
    const int ready = pollUntil(watched, deadline);
    // Returning here drops this side's share; the worker finishes alone and frees the lookup.
    if (ready <= 0 || watched[0].revents != 0) return false;
    std::lock_guard guard(lookup->lock);
    addresses = std::move(lookup->addresses);
  }
  return connectsToAny(interleavedByFamily(addresses), wake.get(), deadline);
}

}  // namespace kestrova
