#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/server/LanClientHelloGate.h"
#include "agent/server/LanConnectionSlots.h"
#include "agent/server/LanDescriptorBudget.h"
#include "agent/server/LanHandshakeAdmission.h"
#include "agent/server/LanHTTPListener.h"
#include "agent/server/LanListenerRevalidation.h"
#include "agent/server/LanRequestEngine.h"
#include "agent/server/LanRequestLog.h"
#include "agent/server/LanRequestRouter.h"
#include "agent/server/LanResponseSealer.h"
#include "agent/server/LanTLSIdentityStore.h"
#include "agent/files/StaleUploadPurge.h"
#include "platform/crypto/TLSIdentityImport.h"
#include "platform/net/TcpListenSocket.h"
#include "platform/net/WorkerPool.h"
#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

class LanTLSConnectionIO;
class LanTLSListener;
class TLSConnectionCloser;
class TLSServerContext;
class TLSSocket;

// The HTTPS settings, built by the runtime from its command-line options.
struct LanFileAPIServerTLSConfig {
  std::uint16_t port = 0;  // 0 lets the system choose (tests); probes then use the port really bound
  std::filesystem::path identityPKCS12URL;
  std::string identityPassword;
  // Hex SHA-256 of the certificate's DER form, any case, separators allowed; only used to look the
  // identity up in `tlsIdentityStore` when the file cannot be imported.
  std::optional<std::string> certificateSHA256;
};

// What the runtime passes in when it builds the server.
struct LanFileAPIServerOptions {
  std::string host = "0.0.0.0";  // dotted IPv4 address of the plain-HTTP listener
  std::uint16_t port = 0;
  std::string token;                      // bearer token; empty when none is required
  std::filesystem::path snapshotDirectory;  // the staging folder "uploads" lies inside it
  double originReadTimeout = 5;           // seconds, for each timed origin file open and read (the option's default)
  std::optional<std::filesystem::path> deviceRegistryFile;
  bool requiresEncryptedTransport = false;
  std::shared_ptr<LanRequestLog> requestLog;  // none: nothing is logged and no bytes are counted
  std::shared_ptr<LanResponseSealer> sealer;  // none: sealed requests are never answered in the clear
  LanServerLog log;  // keyed lines for a stopped accept loop and for failed requests and connections

  // Seams for tests; the defaults are the system's. Every sleep and wait of the server (accept
  // back-off, the pauses between identity imports, a restarted HTTPS listener's start) is made on
  // the clock.
  const Clock* clock = &SystemClock::shared();
  SocketAcceptor* acceptor = &SystemSocketAcceptor::shared();
  std::chrono::microseconds receiveTimeout = std::chrono::seconds(5);
  std::chrono::microseconds sendTimeout = std::chrono::seconds(30);
  std::size_t clientThreads = LanConnectionSlots::defaultLimit;
  // Connections served at once over both listeners, half of them at most from one address.
  int connectionSlots = LanConnectionSlots::defaultLimit;
  // TCP_NODELAY on every accepted socket, plain and TLS: answers leave in whole writes, so waiting to
  // gather more only delays them. Off only to measure what it brings.
  bool tcpNoDelay = true;

  // HTTPS. Without a TLS config there is no HTTPS listener.
  std::optional<LanFileAPIServerTLSConfig> tlsConfig;
  std::chrono::microseconds connectionIOTimeout = std::chrono::seconds(30);  // each read or write on TLS
  // What the TLS connections' reads wait for the peer on (their time-out, and the wait for a request
  // read ahead), apart from `clock`: a test that fakes the server's other waits keeps real sockets.
  const Clock* tlsReadClock = &SystemClock::shared();
  // Handshakes run before a connection slot is taken, so they have limits of their own: at most this
  // many at once (past that a newcomer takes the place of one in progress of an address holding
  // more: LanHandshakeAdmission) and at most LanFileAPIServer::maxTLSHandshakesPerPeer of them from
  // one peer address. A
  // connection asks for a place only once its ClientHello is whole (LanClientHelloGate); further
  // connections of an address at its bound wait for a place. Both waits end at the handshake
  // deadline counted from accept, which also ends a handshake that does not complete.
  std::size_t maxTLSHandshakes = 64;
  std::chrono::microseconds tlsHandshakeTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds tlsCloseTimeout = std::chrono::seconds(10);
  std::shared_ptr<LanTLSIdentityStore> tlsIdentityStore;  // none: no fallback after a failed import
  // The descriptors the process may have open, from which the room for waiting HTTPS connections
  // is derived (LanDescriptorBudget); none: the process's soft limit when the server is made.
  std::optional<std::size_t> descriptorLimit;
};

// The agent's HTTP/1.1 server: one per process, built by the runtime when the LAN API is enabled and
// kept for the life of the process (there is no stop; destruction, at the agent's shutdown, stops
// both listeners, cuts every connection in flight, plain and TLS, whatever its peer does, and waits
// for their threads). Serves the
// plain-HTTP listener and the HTTPS listener with the 64 shared connection slots (a bounded share per
// peer address, idle connections evicted by what they have earned when slots run short:
// LanConnectionSlots), hands every request
// to the router and logs it to the request log. A TLS connection is served for up to 256 requests
// while its client keeps it alive.
class LanFileAPIServer {
 public:
  static constexpr std::string_view uploadsFolderName = "uploads";
  static constexpr std::string_view requestLogFileName = "requests.jsonl";
  static constexpr std::int64_t requestLogMaximumBytes = 5242880;
  static constexpr int maxRequestsPerTLSConnection = 256;
  // Handshakes in progress from one peer address, so that one peer's connections cannot hold the
  // places of every other phone. A phone's further parallel connections wait their turn (their
  // sockets hold no thread while they wait); past maxTLSHandshakesWaitingPerPeer waiting ones of
  // an address, or the room the descriptor limit leaves for waiting (LanDescriptorBudget), a
  // connection is closed, so a flood cannot pile up descriptors. Connections whose ClientHello is
  // not whole yet wait apart, in room of their own, a quarter of it at most from one address.
  static constexpr std::size_t maxTLSHandshakesPerPeer = 4;
  static constexpr std::size_t maxTLSHandshakesWaitingPerPeer = 64;
  // Each handshake holds a thread of its own while it has its place; those grown for a burst are
  // given back this long after it ends.
  static constexpr std::chrono::milliseconds tlsHandshakeThreadIdleTimeout{1000};
  static constexpr std::string_view tlsTransportName = "HTTPS";

  explicit LanFileAPIServer(LanFileAPIServerOptions options);
  ~LanFileAPIServer();
  LanFileAPIServer(const LanFileAPIServer&) = delete;
  LanFileAPIServer& operator=(const LanFileAPIServer&) = delete;

  // Set by the runtime after construction and before start().
  void setRouter(std::shared_ptr<LanRequestRouter> router);
  void setAllowsBearerWithDeviceRegistry(bool allows);

  // Starts the plain-HTTP listener, purges stale uploads, starts the HTTPS listener when configured
  // and notes the probe time. A second call does nothing. Throws LanFileAPIServerError when the plain
  // listener cannot start, or std::system_error when no thread can be started to accept or serve
  // connections (then nothing is open); an HTTPS start failure is thrown as
  // startTLSListenerIfNeeded() throws it, and the plain listener stays open. A router must be set.
  void start();

  bool isRunning() const;
  // For an owner whose process ends: stops both listeners, cuts every connection, and waits up to
  // `patience` for the requests still being answered; whether they all ended. One held in the
  // kernel (a phone's change on a hung disk) may outlast any wait: the owner then leaves this
  // server, which that request still uses, to the end of the process rather than destroy it. The
  // server serves nothing afterwards.
  bool endServing(std::chrono::milliseconds patience);
  // The port the plain-HTTP socket really got (the system's choice for port 0).
  std::optional<std::uint16_t> lastBoundHTTPPort() const;
  std::optional<Date> lastListenerProbeAt() const;

  // --- HTTPS listener ---
  // Starts the HTTPS listener when a TLS config is set; does nothing otherwise. Throws the file
  // read's std::system_error unchanged, LanFileAPIServerError tlsIdentityImportFailed (import failed
  // and the store has no identity with the configured fingerprint), tlsIdentityCreateFailed, or the
  // bind errors of the plain listener. A failed start leaves the listener state as it was.
  void startTLSListenerIfNeeded();
  // Cancels the current HTTPS listener and starts a new one; throws as startTLSListenerIfNeeded().
  // The old listener's late events find a newer generation and change nothing.
  void restartTLSListener();
  // The identity in `tlsIdentityStore` whose certificate's SHA-256 equals the fingerprint (compared
  // as lower-case hex digits, everything else dropped), skipping identities without a private key.
  std::optional<TLSIdentity> storedTLSIdentity(std::string_view fingerprint) const;

  bool isTLSRunning() const;
  bool tlsListenerFailed() const;
  std::uint64_t tlsListenerGeneration() const;
  // The port the HTTPS socket really got, while a listener exists.
  std::optional<std::uint16_t> boundHTTPSPort() const;

  // --- Listener revalidation ---
  // Whether a periodic revalidation is due: the plain listener is down, the HTTPS listener failed,
  // nothing was probed yet, or `probeInterval` seconds passed since the last probe.
  bool needsListenerRevalidation(Date now, double probeInterval) const;
  // Probes each listener with a TCP connect to its own port (127.0.0.1 when the host is 0.0.0.0)
  // and restarts one that does not answer, plain first. Never throws: failed restarts become texts in
  // `errors`. Revalidations are serialised, so a tick and a wake cannot restart a listener twice at
  // once. Blocks for the probes (each up to probeTimeout seconds), the restarts and up to 3 s for a
  // restarted HTTPS listener to become ready.
  LanListenerRevalidation revalidateListeners(double probeTimeout);
  // The plain listener's local port while it runs; none before start and after a failed restart.
  std::optional<std::uint16_t> boundPort() const;
  // True when a TCP connect to the dotted IPv4 host and port succeeds within the time-out (at least
  // 1 ms; clamped to the poll range). Only the TCP handshake is made.
  static bool probeTCP(const std::string& host, std::uint16_t port, double timeout);
  // Where the probes go: 127.0.0.1 for a server on every interface ("0.0.0.0"), else the host itself.
  static std::string listenerProbeHost(const std::string& host);

  // Test hooks: break a listening socket under its accept loop, as a vanished network does.
  void breakHTTPListenerForTesting();
  void breakTLSListenerForTesting();
  std::size_t tlsConnectionsClosing() const;
  std::size_t plainConnectionsClosing() const;
  // TLS connections whose handshake runs, those waiting for a place to run it, and those whose
  // ClientHello has not arrived whole yet.
  std::size_t tlsHandshakesInFlight() const;
  std::size_t tlsHandshakesWaiting() const;
  std::size_t tlsClientHellosAwaited() const;
  // What the descriptor limit leaves for waiting HTTPS connections.
  const LanDescriptorBudget& descriptorBudget() const { return descriptorBudget_; }

  LanConnectionSlots& connectionSlots() { return connectionSlots_; }
  StaleUploadPurge& uploadPurge() { return uploadPurge_; }
  const LanFileAPIServerOptions& options() const { return options_; }
  // Available once started.
  LanRequestEngine* engine() { return engine_.get(); }

  // The request log the runtime builds: "<stateFolder>/logs/requests.jsonl", capped at 5 MiB.
  static std::shared_ptr<LanRequestLog> makeRequestLog(const std::filesystem::path& stateFolder);

  // Whether `candidate`, with its symbolic links resolved, lies at or below `root` with its links
  // resolved. A candidate that does not exist yet is judged by its deepest existing ancestor, so a
  // link anywhere in the existing part that leads out of the root answers false. Components are
  // compared case-sensitively; canonically equivalent spellings (NFC, NFD) count as equal only
  // where they lead to the same folder on disk, as on a file system that normalises names. A
  // sibling whose name merely starts with the root's is outside. False when the root cannot be
  // resolved. Touches no server state; defined in LanFileAPIServerContainment.cpp.
  static bool resolvesInside(const std::filesystem::path& candidate, const std::filesystem::path& root);

 private:
  const LanFileAPIServerOptions options_;
  LanConnectionSlots connectionSlots_;
  StaleUploadPurge uploadPurge_;
  std::shared_ptr<LanRequestRouter> router_;
  bool allowsBearerWithDeviceRegistry_ = false;

  // The engine, the closer, the pools and the plain listener, made at the first start. Throws
  // std::system_error when a thread of theirs cannot be started; then none of them is kept.
  void makeConnectionMachinery();
  // Stops both listeners and closes every connection, served or waiting; the pools' threads stay.
  // Repeatable.
  void closeConnections();
  void startTLSListenerLocked();
  struct HandshakeHold;
  void handleTLS(int fd, const std::shared_ptr<TLSServerContext>& context);
  // Asks for a handshake place for a connection whose ClientHello is whole.
  void admitTLSHandshake(int fd, const std::shared_ptr<TLSServerContext>& context, const std::string& peer,
                         std::chrono::steady_clock::time_point deadline);
  // Runs the handshake of a connection that holds a handshake place on the handshake pool.
  void startHandshake(int fd, const std::shared_ptr<TLSServerContext>& context, const std::string& peer,
                      const std::shared_ptr<HandshakeHold>& hold, LanHandshakeAdmission::Place place,
                      std::chrono::steady_clock::time_point deadline);
  void handshakeAndServe(int fd, const std::shared_ptr<TLSServerContext>& context, const std::string& peer,
                         const std::shared_ptr<HandshakeHold>& hold, LanHandshakeAdmission::Place place,
                         std::chrono::steady_clock::time_point deadline);
  // Gives the handshake place back and runs the turns that decides.
  void finishHandshake(LanHandshakeAdmission::Place place);
  // Serves the connection's requests; gives back the last one's request-log line, to be written once
  // the connection's slot is given back.
  std::optional<LanRequestLogEntry> serveTLS(const std::shared_ptr<TLSSocket>& connection,
                                             LanConnectionSlots::Ticket ticket);
  void forgetTLSConnection(TLSSocket* connection);
  std::uint16_t probedHTTPSPort() const;

  // Guards the listener fields below; held only for short reads and writes, never across I/O.
  mutable std::mutex listenerLock_;
  std::optional<Date> lastListenerProbeAt_;
  std::shared_ptr<LanTLSListener> tlsListener_;
  bool isTLSRunning_ = false;
  bool tlsListenerFailed_ = false;
  std::uint64_t tlsListenerGeneration_ = 0;
  // Signalled after every state report of the current HTTPS listener.
  Semaphore tlsStateReported_;

  // One HTTPS start or restart at a time, and one revalidation at a time.
  std::mutex tlsStartLock_;
  std::mutex revalidationLock_;

  // TLS connections from accept until their serving ends, so teardown can cancel them.
  mutable std::mutex tlsConnectionsLock_;
  std::set<TLSSocket*> liveTLSConnections_;
  bool tearingDown_ = false;
  const LanDescriptorBudget descriptorBudget_;
  LanHandshakeAdmission tlsHandshakes_;

  // Destroyed in reverse: the listener stops accepting first, then the pools finish the connections
  // in flight, the closer lets go of what is still closing, and only then does the engine go.
  std::unique_ptr<LanRequestEngine> engine_;
  std::unique_ptr<TLSConnectionCloser> closer_;
  std::unique_ptr<WorkerPool> clientPool_;
  std::unique_ptr<WorkerPool> handshakePool_;
  std::unique_ptr<LanClientHelloGate> helloGate_;  // with a TLS config only
  std::unique_ptr<LanHTTPListener> listener_;
};

}  // namespace kestrova
