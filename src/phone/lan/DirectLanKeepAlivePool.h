#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

class OriginRouteManager;

// A caller asks for keep-alive with this request header set to exactly "1"; the Mac's LAN server
// reads the same header the same way.
namespace DirectLanKeepAlive {
inline constexpr std::string_view requestHeader = "X-Kestrova-Keep-Alive";
}

// An idle connection as the pool sees it.
class DirectLanKeepAliveConnection {
 public:
  virtual ~DirectLanKeepAliveConnection() = default;
  // Still usable for a new request: connected, no error pending, and nothing to read (an idle
  // connection that polls readable has been closed by the peer or holds stray bytes).
  virtual bool isViable() = 0;
  // Closes the connection; it is dropped right after.
  virtual void cancel() = 0;
};

// At most one idle, connected TLS connection per server key (host, port and certificate pin joined
// by ":"), so the next request to the same Mac skips the connect, the handshake and the pin check.
// An idle connection leaves the pool when it is taken, replaced by a newer one for its key, found
// no longer viable, 10 s after it was put, or on a network path change. The 10 s go by the injected
// clock and are kept by a reaper thread that runs while the pool holds connections, so an idle
// connection is closed on time even when nobody uses the pool again. Thread-safe; connections are
// closed outside the lock, except by take() and the reaper (a close is a socket shutdown).
class DirectLanKeepAlivePool : public std::enable_shared_from_this<DirectLanKeepAlivePool> {
 public:
  static constexpr std::chrono::seconds kIdleLimit{10};
  using Token = std::uint64_t;

  static std::shared_ptr<DirectLanKeepAlivePool> make(const Clock& clock = SystemClock::shared());
  // Stops the reaper and waits for it.
  ~DirectLanKeepAlivePool();
  DirectLanKeepAlivePool(const DirectLanKeepAlivePool&) = delete;
  DirectLanKeepAlivePool& operator=(const DirectLanKeepAlivePool&) = delete;
  // The process-wide pool, emptied on every path change of OriginRouteManager::shared().
  static DirectLanKeepAlivePool& shared();

  // Empties the pool on each path change of `manager`; the registration holds the pool weakly and
  // is never withdrawn.
  void followPathChanges(OriginRouteManager& manager);

  // The key's idle connection when it is still viable; otherwise closes it. Either way the key has
  // no entry afterwards. Null when there is nothing usable.
  std::unique_ptr<DirectLanKeepAliveConnection> take(const std::string& key);

  // Makes `connection` the key's idle connection, closing any it replaces; returns the token that
  // names this stay in the pool.
  Token put(std::unique_ptr<DirectLanKeepAliveConnection> connection, const std::string& key);

  // Drops and closes the key's connection only while it is still the stay named by `token`: a late
  // signal about an earlier stay of the key does nothing.
  void remove(const std::string& key, Token token);

  void removeAll();

  std::size_t idleCount();

 private:
  struct Entry {
    std::unique_ptr<DirectLanKeepAliveConnection> connection;
    Token token;
    std::chrono::steady_clock::time_point expiresAt;
  };

  explicit DirectLanKeepAlivePool(const Clock& clock) : clock_(clock) {}
  // Moves the expired entries out; the caller closes them after unlocking.
  void takeExpiredLocked(std::vector<Entry>& expired);
  // Closes the expired connections until the pool is empty or stopping, sleeping on the clock until
  // the next expiry or a wake-up.
  void reapUntilEmpty();

  const Clock& clock_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
  Token nextToken_ = 1;
  bool reaperRunning_ = false;  // guarded by lock_
  bool stopping_ = false;       // guarded by lock_
  Semaphore wakeReaper_;
  std::mutex reaperThreadLock_;  // guards reaper_; taken without lock_
  std::jthread reaper_;
};

}  // namespace kestrova
