#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/server/LanConnectionSlots.h"
#include "agent/server/LanHTTPListener.h"
#include "agent/server/LanRequestEngine.h"
#include "agent/server/LanRequestLog.h"
#include "agent/server/LanRequestRouter.h"
#include "agent/server/LanResponseSealer.h"
#include "agent/server/StaleUploadPurge.h"
#include "platform/net/TcpListenSocket.h"
#include "platform/net/WorkerPool.h"
#include "platform/time/Clock.h"

namespace kestrova {

// What the runtime passes in when it builds the server.
struct LanFileAPIServerOptions {
  std::string host = "0.0.0.0";  // dotted IPv4 address of the plain-HTTP listener
  std::uint16_t port = 0;
  std::string token;                      // bearer token; empty when none is required
  std::filesystem::path snapshotDirectory;  // the staging folder "uploads" lies inside it
  double originReadTimeout = 30;          // seconds, for each timed origin file open and read
  std::optional<std::filesystem::path> deviceRegistryFile;
  bool requiresEncryptedTransport = false;
  std::shared_ptr<LanRequestLog> requestLog;  // none: nothing is logged and no bytes are counted
  std::shared_ptr<LanResponseSealer> sealer;  // none: sealed requests are never answered in the clear
  LanServerLog log;

  // Seams for tests; the defaults are the system's.
  const Clock* clock = &SystemClock::shared();
  SocketAcceptor* acceptor = &SystemSocketAcceptor::shared();
  LanHTTPListener::Sleeper sleeper = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  std::chrono::microseconds receiveTimeout = std::chrono::seconds(5);
  std::chrono::microseconds sendTimeout = std::chrono::seconds(30);
  std::size_t clientThreads = LanConnectionSlots::defaultLimit;
};

// The agent's HTTP/1.1 server: one per process, built by the runtime when the LAN API is enabled and
// kept for the life of the process (there is no stop; destruction, which only tests do, stops the
// listener and waits for the connections in flight). Serves the plain-HTTP listener with the 64
// shared connection slots, hands every request to the router and logs it to the request log.
class LanFileAPIServer {
 public:
  static constexpr std::string_view uploadsFolderName = "uploads";
  static constexpr std::string_view requestLogFileName = "requests.jsonl";
  static constexpr std::int64_t requestLogMaximumBytes = 5242880;

  explicit LanFileAPIServer(LanFileAPIServerOptions options);
  ~LanFileAPIServer();
  LanFileAPIServer(const LanFileAPIServer&) = delete;
  LanFileAPIServer& operator=(const LanFileAPIServer&) = delete;

  // Set by the runtime after construction and before start().
  void setRouter(std::shared_ptr<LanRequestRouter> router);
  void setAllowsBearerWithDeviceRegistry(bool allows);

  // Starts the plain-HTTP listener, then purges stale uploads and notes the probe time. A second call
  // does nothing. Throws LanFileAPIServerError when the listener cannot start; then nothing is open.
  // A router must be set.
  void start();

  bool isRunning() const;
  // The port the plain-HTTP socket really got (the system's choice for port 0).
  std::optional<std::uint16_t> lastBoundHTTPPort() const;
  std::optional<Date> lastListenerProbeAt() const;

  LanConnectionSlots& connectionSlots() { return connectionSlots_; }
  StaleUploadPurge& uploadPurge() { return uploadPurge_; }
  const LanFileAPIServerOptions& options() const { return options_; }
  // Available once started.
  LanRequestEngine* engine() { return engine_.get(); }

  // The request log the runtime builds: "<stateFolder>/logs/requests.jsonl", capped at 5 MiB.
  static std::shared_ptr<LanRequestLog> makeRequestLog(const std::filesystem::path& stateFolder);

 private:
  const LanFileAPIServerOptions options_;
  LanConnectionSlots connectionSlots_;
  StaleUploadPurge uploadPurge_;
  std::shared_ptr<LanRequestRouter> router_;
  bool allowsBearerWithDeviceRegistry_ = false;

  mutable std::mutex listenerLock_;
  std::optional<Date> lastListenerProbeAt_;

  // Destroyed in reverse: the listener stops accepting first, then the pool finishes the
  // connections in flight, and only then does the engine go.
  std::unique_ptr<LanRequestEngine> engine_;
  std::unique_ptr<WorkerPool> clientPool_;
  std::unique_ptr<LanHTTPListener> listener_;
};

}  // namespace kestrova
