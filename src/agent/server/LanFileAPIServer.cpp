#include "agent/server/LanFileAPIServer.h"

#include <thread>

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

LanFileAPIServer::LanFileAPIServer(LanFileAPIServerOptions options)
    : options_(std::move(options)), uploadPurge_(options_.snapshotDirectory / std::string(uploadsFolderName)) {}

LanFileAPIServer::~LanFileAPIServer() {
  // Connection jobs on the client pool use the listener, so the pool drains before the listener goes;
  // the listener stops accepting first so nothing is submitted to a pool that is going away.
  if (listener_) listener_->stop();
  clientPool_.reset();
  listener_.reset();
}

void LanFileAPIServer::setRouter(std::shared_ptr<LanRequestRouter> router) { router_ = std::move(router); }

void LanFileAPIServer::setAllowsBearerWithDeviceRegistry(bool allows) { allowsBearerWithDeviceRegistry_ = allows; }

void LanFileAPIServer::start() {
  if (isRunning()) return;
  KESTROVA_PRECONDITION(router_ != nullptr, "the LAN server needs a router before it starts");

  if (!engine_) {
    LanRequestEngine::Settings settings;
    settings.token = options_.token;
    settings.hasDeviceRegistry = options_.deviceRegistryFile.has_value();
    settings.allowsBearerWithDeviceRegistry = allowsBearerWithDeviceRegistry_;
    settings.requiresEncryptedTransport = options_.requiresEncryptedTransport;
    engine_ = std::make_unique<LanRequestEngine>(settings, *router_, options_.sealer.get(), options_.requestLog.get(),
                                                 *options_.clock);
    clientPool_ = std::make_unique<WorkerPool>(options_.clientThreads, "lan-api.clients");
    LanHTTPListener::Settings listenerSettings;
    listenerSettings.host = options_.host;
    listenerSettings.receiveTimeout = options_.receiveTimeout;
    listenerSettings.sendTimeout = options_.sendTimeout;
    listener_ = std::make_unique<LanHTTPListener>(
        listenerSettings, connectionSlots_, *clientPool_, [engine = engine_.get()](LanHTTPConnectionIO& io) { engine->serve(io); },
        *options_.acceptor, options_.sleeper, options_.log);
  }

  listener_->start(options_.port);
  uploadPurge_.purgeStaleUploads(options_.clock->now());
  std::lock_guard guard(listenerLock_);
  lastListenerProbeAt_ = options_.clock->now();
}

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

}  // namespace kestrova
