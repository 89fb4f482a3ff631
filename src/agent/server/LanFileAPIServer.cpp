/*
 * Serves the LAN API over a plain-HTTP and an HTTPS listener that share one set of connection
 * slots and one client pool. An accepted HTTPS socket passes through handleTLS(), the ClientHello
 * gate, handshake admission and the handshake pool, then takes a slot and is served on the client
 * pool; whichever stage gives up on it closes it. Handshake places and connection slots are
 * separate, and a place goes back before a slot is asked for. Two things keep late events
 * harmless: a generation number marks state reports of replaced HTTPS listeners as stale, and
 * tearingDown_ turns away connections that reach a stage after teardown began. start() needs a
 * router and builds the engine and pools, while teardown stops accepting before it takes the pools
 * away.
 */
#include "agent/server/LanFileAPIServer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanSlotTrackingConnectionIO.h"
#include "agent/server/LanTLSConnectionIO.h"
#include "agent/server/LanTLSListener.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Sha256.h"
#include "platform/crypto/TLSServerContext.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/net/SocketCalls.h"
#include "platform/net/TLSConnectionCloser.h"
#include "platform/net/TLSSocket.h"

namespace kestrova {
namespace {

// How long a restarted HTTPS listener gets to report ready.
constexpr std::chrono::seconds tlsReadyWait{3};
// Short because this answer is written on a handshake thread, which a peer that reads slowly would
// otherwise hold for the whole connectionIOTimeout.
constexpr std::chrono::seconds overCapacityWriteTimeout{1};
constexpr std::string_view notStartedText = "the LAN server has not been started";

// Brings a fingerprint into the form storedTLSIdentity() compares: "AB:cd 01" becomes "abcd01".
// Text without hex digits gives an empty string, which equals no digest.
std::string fingerprintDigits(std::string_view text) {
  std::string digits;
  for (const char character : text) {
    if (character >= '0' && character <= '9') {
      digits.push_back(character);
    } else if (character >= 'a' && character <= 'f') {
      digits.push_back(character);
    } else if (character >= 'A' && character <= 'F') {
      // Shifts the letter by its distance from 'A': 'C' is 2 past 'A' and becomes 'c', 2 past 'a'.
      digits.push_back(static_cast<char>(character - 'A' + 'a'));
    }
  }
  return digits;
}

std::string errorDescription(const std::exception& error) { return error.what(); }

}  // namespace

// Only sets limits; threads and listeners come with start(). With 64 slots one address may hold
// 32, and with a single slot the share is still 1. The waiting bound per address is the smaller of
// 64 and a quarter of the room: 64 when the room is 2048, 4 when it is 16. The initialisers read
// options_ and descriptorBudget_, so both must stay declared ahead of the members built from them.
LanFileAPIServer::LanFileAPIServer(LanFileAPIServerOptions options)
    : options_(std::move(options)),
      connectionSlots_(options_.connectionSlots, std::max(options_.connectionSlots / 2, 1)),
      uploadPurge_(options_.snapshotDirectory / std::string(uploadsFolderName)),
      descriptorBudget_(LanDescriptorBudget::forLimit(
          options_.descriptorLimit.value_or(LanDescriptorBudget::processLimit()),
          static_cast<std::size_t>(std::max(options_.connectionSlots, 1)), options_.maxTLSHandshakes)),
      tlsHandshakes_(options_.maxTLSHandshakes, maxTLSHandshakesPerPeer,
                     std::min(maxTLSHandshakesWaitingPerPeer, descriptorBudget_.handshakeWaiting / 4),
                     descriptorBudget_.handshakeWaiting) {}

LanFileAPIServer::~LanFileAPIServer() {
  // Connection jobs on the client pool use the listener, so the pool drains before the listener goes.
  closeConnections();
  clientPool_.reset();
  // Jobs on the client pool hold a plain reference to the closer, so it may go only after that
  // pool has finished them.
  closer_.reset();
  listener_.reset();
}

// The client pool is kept, not destroyed, so that a request stuck past `patience` still has
// everything it uses. A server that was never started has no pool and counts as idle at once.
bool LanFileAPIServer::endServing(std::chrono::milliseconds patience) {
  closeConnections();
  return !clientPool_ || clientPool_->waitUntilIdle(patience);
}

// The order matters: accepting ends first, then connections are cut, then the waiting ones are
// closed, and the handshake pool goes last. A second call finds the pointers empty and the flag
// already set, so endServing() followed by the destructor works.
void LanFileAPIServer::closeConnections() {
  // The listeners stop accepting first so nothing is submitted to a pool that is going away.
  if (listener_) listener_->stop();
  std::shared_ptr<LanTLSListener> tlsListener;
  {
    // The listener is only moved out under the lock. Letting go of it joins its accept thread, and
    // that thread's state reports take the same lock, so joining in here could deadlock.
    std::lock_guard guard(listenerLock_);
    ++tlsListenerGeneration_;
    tlsListener = std::move(tlsListener_);
  }
  tlsListener.reset();  // cancels and joins its accept thread
  {
    std::lock_guard guard(tlsConnectionsLock_);
    // The flag and the set of live connections change under one lock. A connection registered
    // before this point is cancelled by the loop below; one registered later sees the flag and
    // cancels itself in handshakeAndServe().
    tearingDown_ = true;
    for (auto* connection : liveTLSConnections_) connection->cancel();
  }
  // Every connection being served is cut: a peer that reads or sends slowly must not hold the stop.
  connectionSlots_.closeAll();
  // Connections still waiting for their ClientHello or for a handshake place are closed unserved;
  // the gate first, as what it passes on asks for a place.
  helloGate_.reset();
  // A turn closes its socket either way: without a place `proceed` closes it, and with one
  // startHandshake() finds tearingDown_ set.
  for (auto& turn : tlsHandshakes_.drain()) turn.run();
  // Handshake jobs submit to the client pool and use the closer, so this pool must be gone before
  // either of those.
  handshakePool_.reset();
}

void LanFileAPIServer::setRouter(std::shared_ptr<LanRequestRouter> router) { router_ = std::move(router); }

// Copied into the engine's settings when the machinery is made, so a change after that has no
// effect.
void LanFileAPIServer::setAllowsBearerWithDeviceRegistry(bool allows) { allowsBearerWithDeviceRegistry_ = allows; }

void LanFileAPIServer::start() {
  // Looks at the plain listener alone. When only the HTTPS start failed, calling start() again
  // does nothing, and revalidateListeners() is the way to bring HTTPS up.
  if (isRunning()) return;
  KESTROVA_PRECONDITION(router_ != nullptr, "the LAN server needs a router before it starts");

  // A server whose connections no thread could accept, serve or close would listen and answer
  // nothing: that is a failed start, told as such, and nothing of it is kept for a later one.
  try {
    // Made once: when a start fails later on, for instance because the port is taken, the next
    // start uses the same engine and pools.
    if (!engine_) makeConnectionMachinery();
    clientPool_->startThreads(1);
    if (options_.tlsConfig) {
      handshakePool_->startThreads(1);
      helloGate_->start();
    }
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot start the LAN API's threads");
  }
  listener_->start(options_.port);
  uploadPurge_.purgeStaleUploads(options_.clock->now());
  // If this throws on a first start, no probe time has been noted yet, and
  // needsListenerRevalidation() therefore reports a revalidation as due straight away.
  startTLSListenerIfNeeded();
  std::lock_guard guard(listenerLock_);
  lastListenerProbeAt_ = options_.clock->now();
}

// Everything is built in local variables first, since any constructor may throw, and then moved
// into the members. Moving a unique_ptr leaves the object where it is, so the engine pointer in
// the serving callback and the pool reference in the listener stay valid.
void LanFileAPIServer::makeConnectionMachinery() {
  LanRequestEngine::Settings settings;
  settings.token = options_.token;
  settings.hasDeviceRegistry = options_.deviceRegistryFile.has_value();
  settings.allowsBearerWithDeviceRegistry = allowsBearerWithDeviceRegistry_;
  settings.requiresEncryptedTransport = options_.requiresEncryptedTransport;
  auto engine = std::make_unique<LanRequestEngine>(settings, *router_, options_.sealer.get(), options_.requestLog.get(),
                                                   *options_.clock, options_.log);
  auto closer = std::make_unique<TLSConnectionCloser>(options_.tlsCloseTimeout);
  auto clientPool = std::make_unique<WorkerPool>(options_.clientThreads, "lan-api.clients");
  auto handshakePool =
      std::make_unique<WorkerPool>(std::max<std::size_t>(options_.maxTLSHandshakes, 1), "lan-api.tls-hs",
                                   tlsHandshakeThreadIdleTimeout);
  std::unique_ptr<LanClientHelloGate> helloGate;
  if (options_.tlsConfig) {
    // One address may hold a quarter of the room: 512 of 2048, or 4 of 16.
    helloGate = std::make_unique<LanClientHelloGate>(descriptorBudget_.clientHelloWaiting,
                                                     descriptorBudget_.clientHelloWaiting / 4);
  }
  LanHTTPListener::Settings listenerSettings;
  listenerSettings.host = options_.host;
  listenerSettings.receiveTimeout = options_.receiveTimeout;
  listenerSettings.sendTimeout = options_.sendTimeout;
  listenerSettings.noDelay = options_.tcpNoDelay;
  listenerSettings.closeTimeout = options_.tlsCloseTimeout;  // plain connections wait as long as TLS ones
  // The log line waits until the connection's slot is back: a slow log must never hold one.
  auto serveConnection = [engine = engine.get()](LanHTTPConnectionIO& io) -> LanHTTPListener::AfterRelease {
    auto served = engine->serveDeferringLogLine(io);
    if (!served.logLine) return {};
    // The closure owns the line but only borrows the engine. That holds because engine_ is
    // declared before listener_ and so is destroyed after it.
    return [engine, line = std::move(*served.logLine)] { engine->writeLogLine(line); };
  };
  auto listener = std::make_unique<LanHTTPListener>(listenerSettings, connectionSlots_, *clientPool,
                                                    std::move(serveConnection), *options_.acceptor, *options_.clock,
                                                    options_.log);
  // Kept only whole: a start that failed part way leaves nothing half made.
  engine_ = std::move(engine);
  closer_ = std::move(closer);
  clientPool_ = std::move(clientPool);
  handshakePool_ = std::move(handshakePool);
  helloGate_ = std::move(helloGate);
  listener_ = std::move(listener);
}

// Tells about the plain listener only; isTLSRunning() answers for HTTPS. Before the first start
// there is no listener and the answer is false.
bool LanFileAPIServer::isRunning() const { return listener_ != nullptr && listener_->isRunning(); }

std::optional<std::uint16_t> LanFileAPIServer::lastBoundHTTPPort() const {
  return listener_ != nullptr ? listener_->lastBoundPort() : std::nullopt;
}

std::optional<Date> LanFileAPIServer::lastListenerProbeAt() const {
  std::lock_guard guard(listenerLock_);
  return lastListenerProbeAt_;
}

std::shared_ptr<LanRequestLog> LanFileAPIServer::makeRequestLog(const std::filesystem::path& stateFolder) {
  return std::make_shared<LanRequestLog>(stateFolder / "logs" / std::string(requestLogFileName), requestLogMaximumBytes);
}

// ---------------------------------------------------------------------------------------------
// HTTPS listener

void LanFileAPIServer::startTLSListenerIfNeeded() {
  // The mutex is not recursive. restartTLSListener() already holds it when it starts the new
  // listener, so the work sits in a separate function that expects the lock to be held.
  std::lock_guard start(tlsStartLock_);
  startTLSListenerLocked();
}

// Reading the identity, making the TLS context and opening the port all happen before the
// generation changes, so a failure in any of them leaves the fields of the current listener
// untouched. The caller must hold tlsStartLock_.
void LanFileAPIServer::startTLSListenerLocked() {
  if (!options_.tlsConfig) return;
  KESTROVA_PRECONDITION(clientPool_ != nullptr, "the HTTPS listener starts with the server");
  const auto& config = *options_.tlsConfig;

  const std::string archive = WholeFile::read(config.identityPKCS12URL);
  auto imported = TLSIdentityImport::importPKCS12(bytesOf(archive), config.identityPassword, *options_.clock);
  std::optional<TLSIdentity> identity;
  if (auto* success = std::get_if<TLSIdentityImport::Imported>(&imported)) {
    identity = std::move(success->identity);
  } else {
    const auto status = std::get<TLSIdentityImport::Failure>(imported).status;
    // The store is asked only when a fingerprint is configured. If it has no match either, the
    // error carries the status of the failed import, not of the lookup.
    if (config.certificateSHA256) identity = storedTLSIdentity(*config.certificateSHA256);
    if (!identity) throw LanFileAPIServerError::tlsIdentityImportFailed(status);
  }

  std::shared_ptr<TLSServerContext> context;
  try {
    context = std::make_shared<TLSServerContext>(*identity);
  } catch (const CryptoError&) {
    throw LanFileAPIServerError::tlsIdentityCreateFailed();
  }

  auto listener = std::make_shared<LanTLSListener>(options_.host, *options_.acceptor, *options_.clock);
  listener->open(config.port);

  std::uint64_t generation = 0;
  {
    std::lock_guard guard(listenerLock_);
    // With generation 1 running, a restart raises the number to 2 when it drops the listener and
    // to 3 here. A report still carrying 1 then differs from 3 and is ignored.
    generation = ++tlsListenerGeneration_;
  }
  // Late events of a replaced listener carry an older generation and change nothing.
  auto onState = [this, generation](LanTLSListener::State state) {
    {
      std::lock_guard guard(listenerLock_);
      // Leaves the whole callback, so a stale report does not signal the semaphore either.
      if (tlsListenerGeneration_ != generation) return;
      switch (state) {
        case LanTLSListener::State::ready:
          isTLSRunning_ = true;
          tlsListenerFailed_ = false;
          break;
        case LanTLSListener::State::failed:
          isTLSRunning_ = false;
          tlsListenerFailed_ = true;
          break;
        case LanTLSListener::State::cancelled: isTLSRunning_ = false; break;
      }
    }
    tlsStateReported_.signal();
  };
  // The callback shares ownership of the context, so connections accepted under this listener keep
  // the certificate they began with even after a restart has loaded another.
  auto onConnection = [this, context](int fd) { handleTLS(fd, context); };
  {
    std::lock_guard guard(listenerLock_);
    // Published before run(), because the ready report may come at once and whoever sees it may
    // ask boundHTTPSPort() for the port.
    tlsListener_ = listener;
  }
  try {
    listener->run(std::move(onState), std::move(onConnection));
  } catch (const std::system_error& error) {
    {
      std::lock_guard guard(listenerLock_);
      // Makes any report of this listener stale. The local `listener` still holds a reference, so
      // its destructor runs while the exception leaves the function, after the lock is released.
      ++tlsListenerGeneration_;
      tlsListener_.reset();
    }
    throw std::system_error(error.code(), "cannot start the LAN API's HTTPS accept thread");
  }
}

void LanFileAPIServer::restartTLSListener() {
  std::lock_guard start(tlsStartLock_);
  std::shared_ptr<LanTLSListener> previous;
  {
    std::lock_guard guard(listenerLock_);
    ++tlsListenerGeneration_;
    previous = std::move(tlsListener_);
    tlsListener_.reset();
    // Cleared by hand, since the old listener's cancelled report is already stale and will not do
    // it. tlsListenerFailed_ keeps its value: after a failure, revalidation stays due until a new
    // listener reports ready.
    isTLSRunning_ = false;
  }
  // Cancelled and joined outside the lock: its cancelled event takes the lock too.
  if (previous) previous->cancel();
  // The old listener is let go before the new one opens, so the two do not compete for the same
  // configured port.
  previous.reset();
  startTLSListenerLocked();
}

// The first match wins. Digests are compared whole, 64 hex digits, so a shortened fingerprint
// finds nothing. Without a store, or when the store cannot list its identities, the answer is the
// same as for no match.
std::optional<TLSIdentity> LanFileAPIServer::storedTLSIdentity(std::string_view fingerprint) const {
  if (!options_.tlsIdentityStore) return std::nullopt;
  const auto candidates = options_.tlsIdentityStore->identities();
  if (!candidates) return std::nullopt;
  const std::string wanted = fingerprintDigits(fingerprint);
  for (const auto& candidate : *candidates) {
    if (!candidate.certificateDER || !candidate.identity) continue;
    if (Hex::encode(Sha256::hash(*candidate.certificateDER)) == wanted) return candidate.identity;
  }
  return std::nullopt;
}

bool LanFileAPIServer::isTLSRunning() const {
  std::lock_guard guard(listenerLock_);
  return isTLSRunning_;
}

bool LanFileAPIServer::tlsListenerFailed() const {
  std::lock_guard guard(listenerLock_);
  return tlsListenerFailed_;
}

std::uint64_t LanFileAPIServer::tlsListenerGeneration() const {
  std::lock_guard guard(listenerLock_);
  return tlsListenerGeneration_;
}

std::optional<std::uint16_t> LanFileAPIServer::boundHTTPSPort() const {
  std::lock_guard guard(listenerLock_);
  return tlsListener_ ? tlsListener_->boundPort() : std::nullopt;
}

std::size_t LanFileAPIServer::tlsConnectionsClosing() const { return closer_ ? closer_->pending() : 0; }

std::size_t LanFileAPIServer::plainConnectionsClosing() const {
  return listener_ ? listener_->connectionsClosing() : 0;
}

std::size_t LanFileAPIServer::tlsHandshakesInFlight() const { return tlsHandshakes_.inFlight(); }

std::size_t LanFileAPIServer::tlsHandshakesWaiting() const { return tlsHandshakes_.waiting(); }

std::size_t LanFileAPIServer::tlsClientHellosAwaited() const { return helloGate_ ? helloGate_->waiting() : 0; }

// A handshake's hold on its place: an eviction cancels the handshake's socket, or the socket made
// after it, so the handshake ends at once either way.
struct LanFileAPIServer::HandshakeHold {
  // Covers both fields, so evict() and attach() may come in either order from different threads:
  // whichever runs second sees what the first one left and cancels the socket.
  std::mutex lock;
  // Weak, so that a hold kept by the admission does not keep a finished connection's socket open.
  std::weak_ptr<TLSSocket> socket;
  bool evicted = false;

  void evict() {
    std::lock_guard guard(lock);
    evicted = true;
    if (const auto held = socket.lock()) held->cancel();
  }
  void attach(const std::shared_ptr<TLSSocket>& connection) {
    std::lock_guard guard(lock);
    socket = connection;
    if (evicted) connection->cancel();
  }
};

// Takes over `fd`: from here each stage either closes it or passes it on.
void LanFileAPIServer::handleTLS(int fd, const std::shared_ptr<TLSServerContext>& context) {
  {
    std::lock_guard guard(tlsConnectionsLock_);
    if (tearingDown_) {
      ::close(fd);
      return;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  // Every accept also closes the waiters whose deadline passed while no place came free.
  for (auto& turn : tlsHandshakes_.sweep(now)) turn.run();
  std::string peer = LanRequestLog::peerAddress(fd).value_or("");
  if (options_.tcpNoDelay) SocketCalls::setNoDelay(fd);
  // Waiting eats into the handshake's own time: a connection gets one deadline, counted from accept.
  const auto deadline = now + options_.tlsHandshakeTimeout;
  // With the default 10 s, a ClientHello that takes 4 s to arrive leaves 6 s for the wait for a
  // place and the handshake together. The gate needs no null check: start() makes it before this
  // listener runs, and teardown joins the accept thread before dropping it.
  helloGate_->admit(fd, peer, deadline, [this, context, peer, deadline](int whole) {
    admitTLSHandshake(whole, context, peer, deadline);
  });
}

void LanFileAPIServer::admitTLSHandshake(int fd, const std::shared_ptr<TLSServerContext>& context,
                                         const std::string& peer, std::chrono::steady_clock::time_point deadline) {
  auto hold = std::make_shared<HandshakeHold>();
  // For a connection that has to wait. It runs later from a sweep, a release or the drain, so it
  // keeps copies of all it needs, and the absence of a place means the socket is to be closed.
  auto proceed = [this, fd, context, peer, hold, deadline](std::optional<LanHandshakeAdmission::Place> place) {
    if (place) {
      startHandshake(fd, context, peer, hold, *place, deadline);
    } else {
      ::close(fd);
    }
  };
  // Eviction goes through the hold because no TLSSocket exists yet at this point;
  // handshakeAndServe() attaches it later.
  const auto admission = tlsHandshakes_.admit(peer, deadline, [hold] { hold->evict(); }, proceed);
  switch (admission.outcome) {
    case LanHandshakeAdmission::Outcome::admitted:
      startHandshake(fd, context, peer, hold, admission.place, deadline);
      break;
    // The descriptor now belongs to `proceed` and must not be closed here.
    case LanHandshakeAdmission::Outcome::waiting: break;
    case LanHandshakeAdmission::Outcome::refused: ::close(fd); break;
  }
}

void LanFileAPIServer::startHandshake(int fd, const std::shared_ptr<TLSServerContext>& context,
                                      const std::string& peer, const std::shared_ptr<HandshakeHold>& hold,
                                      LanHandshakeAdmission::Place place,
                                      std::chrono::steady_clock::time_point deadline) {
  bool submitted = false;
  {
    // Under the lock, so that teardown, which sets the flag before it lets the pool go, never
    // meets a submission in between.
    std::lock_guard guard(tlsConnectionsLock_);
    if (!tearingDown_) {
      try {
        handshakePool_->submit([this, fd, context, peer, hold, place, deadline] {
          handshakeAndServe(fd, context, peer, hold, place, deadline);
        });
        // Reached only when submit() did not throw. A pool that cannot start a thread and a server
        // being torn down thus share the clean-up below.
        submitted = true;
      } catch (const std::system_error&) {
      }
    }
  }
  if (submitted) return;
  ::close(fd);
  // Must run outside the lock: giving the place back may run another connection's turn, which
  // enters startHandshake() again and takes the same mutex.
  finishHandshake(place);
}

void LanFileAPIServer::finishHandshake(LanHandshakeAdmission::Place place) {
  for (auto& turn : tlsHandshakes_.release(place, std::chrono::steady_clock::now())) turn.run();
}

// Runs on a handshake thread. The place covers the handshake alone; after it the connection needs
// a slot and moves to the client pool, so a long-lived connection holds no handshake thread.
void LanFileAPIServer::handshakeAndServe(int fd, const std::shared_ptr<TLSServerContext>& context,
                                         const std::string& peer, const std::shared_ptr<HandshakeHold>& hold,
                                         LanHandshakeAdmission::Place place,
                                         std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<TLSSocket> connection;
  try {
    connection = std::make_shared<TLSSocket>(*context, fd);  // closes fd itself when it fails
  } catch (const std::exception&) {
    // The descriptor is already closed, but the place is still held and would stay lost to later
    // connections.
    finishHandshake(place);
    return;
  }
  // Done before the handshake begins, so that an eviction can interrupt it; one that came earlier
  // cancels the socket here.
  hold->attach(connection);
  {
    std::lock_guard guard(tlsConnectionsLock_);
    // The connection is registered all the same, and its cancelled handshake ends through the
    // ordinary failure path below.
    if (tearingDown_) connection->cancel();
    liveTLSConnections_.insert(connection.get());
  }
  const auto outcome = connection->handshake(deadline);
  // Given back before the outcome is looked at, so success and failure both free it exactly once.
  finishHandshake(place);
  if (outcome != TLSSocket::Outcome::done) {
    // The set holds plain pointers, so the entry must go before the last reference does; otherwise
    // teardown could cancel a destroyed socket.
    forgetTLSConnection(connection.get());
    return;  // the last reference closes the socket
  }
  // Evicting cancels the connection, which ends whatever read or write waits on it.
  const auto ticket = connectionSlots_.take(peer, [weak = std::weak_ptr<TLSSocket>(connection)] {
    if (const auto evicted = weak.lock()) evicted->cancel();
  });
  if (!ticket) {
    // Answered here rather than on the client pool, whose threads all belong to slot holders.
    LanTLSConnectionIO io(connection, overCapacityWriteTimeout, std::string(tlsTransportName), true, *closer_);
    io.write(ByteView(reinterpret_cast<const std::uint8_t*>(LanHTTPListener::overCapacityResponse.data()),
                      LanHTTPListener::overCapacityResponse.size()));
    forgetTLSConnection(connection.get());
    io.finish();
    return;
  }
  try {
    clientPool_->submit([this, connection, ticket = *ticket] {
      const auto lastLogLine = serveTLS(connection, ticket);
      // Reached after a failed request too, since serveTLS() catches what the request loop throws.
      // The log line follows only now, so that a slow disk does not keep the slot occupied.
      connectionSlots_.giveBack(ticket);
      if (lastLogLine) engine_->writeLogLine(*lastLogLine);
    });
  } catch (const std::system_error&) {
    // No thread could be had, so the connection is dropped unanswered; its slot still has to go
    // back, as no job will do it.
    forgetTLSConnection(connection.get());
    connectionSlots_.giveBack(*ticket);
  }
}

// Requests are read through `io`, which wraps the TLS stream and ties it to the slot, while
// closing goes to the TLS stream itself. The last log line is returned rather than written because
// the caller still has to give the slot back.
std::optional<LanRequestLogEntry> LanFileAPIServer::serveTLS(const std::shared_ptr<TLSSocket>& connection,
                                                             LanConnectionSlots::Ticket ticket) {
  LanTLSConnectionIO tlsIO(connection, options_.connectionIOTimeout, std::string(tlsTransportName), true, *closer_,
                           *options_.tlsReadClock);
  LanSlotTrackingConnectionIO io(tlsIO, connectionSlots_, ticket);
  // Whatever went wrong with this connection, its slot and socket must be given back.
  std::optional<std::string> failure;
  std::optional<LanRequestLogEntry> lastLogLine;
  try {
    // Requests 1 to 255 may leave the connection open; for number 256 the comparison is false,
    // which tells the engine to close.
    for (int count = 1; count <= maxRequestsPerTLSConnection; ++count) {
      // The last request a connection may carry is answered with "Connection: close".
      auto served = engine_->serveDeferringLogLine(io, count < maxRequestsPerTLSConnection);
      if (!served.keepAlive) {
        lastLogLine = std::move(served.logLine);
        break;
      }
      io.awaitNextRequest();
      // The line of a request whose connection stays open is written while the client has its turn.
      if (served.logLine) engine_->writeLogLine(*served.logLine);
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure && options_.log) {
    options_.log(LanHTTPListener::connectionFailedLogKey, "LAN API connection failed (HTTPS): " + *failure);
  }
  // Taken out of the set before closing starts, while `connection` still keeps the socket alive,
  // so teardown is not left with a pointer to a socket that is gone.
  forgetTLSConnection(connection.get());
  tlsIO.finish();
  return lastLogLine;
}

void LanFileAPIServer::forgetTLSConnection(TLSSocket* connection) {
  std::lock_guard guard(tlsConnectionsLock_);
  liveTLSConnections_.erase(connection);
}

// ---------------------------------------------------------------------------------------------
// Listener revalidation

bool LanFileAPIServer::needsListenerRevalidation(Date now, double probeInterval) const {
  // Asked before listenerLock_ is taken, which keeps that lock free of calls into the plain
  // listener.
  const bool plainRunning = isRunning();
  std::lock_guard guard(listenerLock_);
  if (!plainRunning) return true;
  if (options_.tlsConfig && tlsListenerFailed_) return true;
  if (!lastListenerProbeAt_) return true;
  // With an interval of 60, a probe 59 s ago is not due and one 60 s ago is. If `now` lies before
  // the last probe the result is negative, and nothing is due on this ground.
  const double elapsed = std::chrono::duration<double>(now - *lastListenerProbeAt_).count();
  return elapsed >= probeInterval;
}

// Requires a TLS config. The 0 returned when no listener is bound makes the probe fail, which
// leads to a restart.
std::uint16_t LanFileAPIServer::probedHTTPSPort() const {
  const auto configured = options_.tlsConfig->port;
  if (configured != 0) return configured;
  return boundHTTPSPort().value_or(0);
}

LanListenerRevalidation LanFileAPIServer::revalidateListeners(double probeTimeout) {
  std::lock_guard serialised(revalidationLock_);
  LanListenerRevalidation result;
  if (listener_ == nullptr) {
    // Never started: there is nothing to probe or rebind, and start() is the runtime's to call.
    result.errors.push_back("http: " + std::string(notStartedText));
    if (options_.tlsConfig) {
      result.httpsListenerHealthy = false;
      result.errors.push_back("https: " + std::string(notStartedText));
    }
    return result;
  }

  const bool wasRunning = isRunning();
  // A restart goes back to the port really bound, so that with a configured port of 0 clients
  // still find the server where it was. The configured port serves only when none was ever bound.
  const std::uint16_t plainPort = lastBoundHTTPPort().value_or(options_.port);
  {
    std::lock_guard guard(listenerLock_);
    // Noted before probing, so the interval counts from the start of a pass and slow probes do not
    // push the next one back.
    lastListenerProbeAt_ = options_.clock->now();
  }
  const std::string probeHost = listenerProbeHost(options_.host);

  if (wasRunning && probeTCP(probeHost, plainPort, probeTimeout)) {
    result.httpListenerHealthy = true;
  } else {
    // Needed for a listener that still counts as running but did not answer: start() on it should
    // find it stopped.
    listener_->stop();
    try {
      listener_->start(plainPort);
      // Tells only that the restart did not throw. The new probe decides about health, so a
      // listener can be rebound and still unhealthy.
      result.httpListenerRebound = true;
      result.httpListenerHealthy = probeTCP(probeHost, plainPort, probeTimeout);
    } catch (const std::exception& error) {
      result.errors.push_back("http: " + errorDescription(error));
    }
  }

  // Reached whatever became of the plain listener, so a failed HTTP restart does not keep HTTPS
  // from being checked.
  if (!options_.tlsConfig) return result;
  if (isTLSRunning() && probeTCP(probeHost, probedHTTPSPort(), probeTimeout)) {
    result.httpsListenerHealthy = true;
    return result;
  }
  try {
    restartTLSListener();
  } catch (const std::exception& error) {
    result.errors.push_back("https: " + errorDescription(error));
    result.httpsListenerHealthy = false;
    return result;
  }
  result.httpsListenerRebound = true;
  // Reports of earlier listeners may still be pending on the semaphore: each wake only looks again.
  const Clock& clock = *options_.clock;
  // One fixed deadline on the monotonic clock: wake-ups from older reports use up part of the 3 s
  // instead of starting them anew.
  const auto deadline = clock.monotonicNow() + tlsReadyWait;
  while (!isTLSRunning()) {
    if (!clock.waitUntil(tlsStateReported_, deadline)) break;
  }
  result.httpsListenerHealthy = isTLSRunning() && probeTCP(probeHost, probedHTTPSPort(), probeTimeout);
  return result;
}

std::optional<std::uint16_t> LanFileAPIServer::boundPort() const {
  if (!isRunning()) return std::nullopt;
  return lastBoundHTTPPort();
}

std::string LanFileAPIServer::listenerProbeHost(const std::string& host) {
  return host == "0.0.0.0" ? "127.0.0.1" : host;
}

// The socket is non-blocking, so the wait is bounded by `timeout` and not by the system's own
// connect time-out. The host must be a dotted IPv4 address; a name is not looked up and gives
// false.
bool LanFileAPIServer::probeTCP(const std::string& host, std::uint16_t port, double timeout) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = address;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // Whole milliseconds, at least 1, and within what poll() can take.
    double milliseconds = std::isfinite(timeout) ? timeout * 1000 : std::numeric_limits<int>::max();
    // 0.0004 s is 0.4 ms and becomes 1, and 2.5 s becomes 2500. Clamping comes before the cast
    // because converting a double beyond the range of int is undefined.
    milliseconds = std::clamp(milliseconds, 1.0, static_cast<double>(std::numeric_limits<int>::max()));
    pollfd entry{fd, POLLOUT, 0};
    // A result of 0 means the time ran out and -1 that poll() failed, for instance on a signal;
    // both count as not connected.
    if (::poll(&entry, 1, static_cast<int>(milliseconds)) == 1) {
      int pending = 0;
      socklen_t length = sizeof pending;
      // A refused connect makes the socket ready as well, so readiness alone proves nothing;
      // SO_ERROR is 0 only when the connect succeeded.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
    }
  }
  ::close(fd);
  return connected;
}

void LanFileAPIServer::breakHTTPListenerForTesting() {
  if (listener_) listener_->breakSocketForTesting();
}

void LanFileAPIServer::breakTLSListenerForTesting() {
  std::shared_ptr<LanTLSListener> listener;
  {
    std::lock_guard guard(listenerLock_);
    // The copy keeps the listener alive should a restart replace it meanwhile, and lets the call
    // below run without the lock.
    listener = tlsListener_;
  }
  if (listener) listener->breakSocketForTesting();
}

}  // namespace kestrova
