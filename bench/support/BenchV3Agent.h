#pragma once

// The agent's HTTPS server answering V3 for one paired phone, for the benchmarks that measure V3
// over the network.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/index/SQLiteItemIndex.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "agent/v3/LanV3Handoff.h"
#include "agent/v3/V3RouteDispatcher.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "platform/crypto/P256PrivateKey.h"
#include "BenchTLSIdentity.h"

namespace kestrova {

// The server on 127.0.0.1 (HTTPS only, with `identity`) with the V3 routes over `index`: requests
// signed by the one paired phone and sealed to the Mac's keys, answers sealed and signed. Its
// registry and snapshot folder live in `folder`. The routes are read-only unless `makeDispatcher`
// gives a dispatcher with writes. Not ready when the identity was not made or the HTTPS listener
// did not come up within 3 s.
class BenchV3Agent {
 public:
  BenchV3Agent(const std::filesystem::path& folder, std::shared_ptr<SQLiteItemIndex> index,
               const BenchIdentity& identity, LanV3DispatcherFactory makeDispatcher = readOnlyDispatcher) {
    if (!identity.made) return;
    std::filesystem::create_directories(folder);
    const auto registryFile = folder / "paired-devices.json";
    DirectDeviceRegistry(registryFile,
                         {DirectDeviceRecord(DeviceID(phoneID), "Phone", PlatformKind::iPhone,
                                             phoneKey.publicKey().rawRepresentation(),
                                             DirectTransportClientKeys::agreementPublicKeyRawRepresentation(
                                                 phoneKey.rawRepresentation()),
                                             DirectTransportSessionID(sessionID), DeviceID(macID),
                                             dates::fromWholeSeconds(1'700'000'000))})
        .save();
    const DirectLanEncryptedResponseConfig base(DirectTransportSessionID("registry-unbound-bench"), DeviceID(macID),
                                                DeviceID("registry-unbound"),
                                                macAgreementKey.publicKey().rawRepresentation(), std::nullopt,
                                                macAgreementKey.rawRepresentation(), false);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = base;
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange =
        std::make_shared<LanSealedExchange>(LanSealedExchange::Options{base, macIdentityKey, registryFile, authorizer});
    auto handoff = std::make_shared<LanV3Handoff>(LanV3HandoffOptions{
        exchange, folder / "ProviderSnapshot", std::move(makeDispatcher), {}});
    handoff->setItemIndex(std::move(index));

    LanRouteTable::Options table;
    table.authorizer = authorizer;
    table.security = exchange;
    table.v3 = handoff;
    table.hasSealingSettings = true;
    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.snapshotDirectory = folder / "ProviderSnapshot";
    options.deviceRegistryFile = registryFile;
    options.sealer = exchange;
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = identity.file("identity.p12");
    tls.identityPassword = identityPassword;
    options.tlsConfig = tls;
    server_ = std::make_unique<LanFileAPIServer>(options);
    server_->setRouter(std::make_shared<LanRouteTable>(table));
    server_->start();
    for (int look = 0; look < 300 && !server_->isTLSRunning(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready_ = server_->isTLSRunning();
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return server_ ? server_->boundHTTPSPort().value_or(0) : 0; }

  // What the phone seals its requests with and opens the answers with.
  DirectLanEncryptedTransportConfig phoneTransport() const {
    return DirectLanEncryptedTransportConfig(DirectTransportSessionID(sessionID), DeviceID(phoneID), DeviceID(macID),
                                             phoneKey.rawRepresentation(),
                                             macAgreementKey.publicKey().rawRepresentation(),
                                             macIdentityKey.publicKey().rawRepresentation());
  }

  const std::string phoneID = "phone-bench";
  const std::string macID = "mac-bench";
  const std::string sessionID = "session-bench";
  const P256PrivateKey phoneKey = P256PrivateKey::generate();
  const P256PrivateKey macAgreementKey = P256PrivateKey::generate();
  const P256PrivateKey macIdentityKey = P256PrivateKey::generate();

 private:
  static std::shared_ptr<V3RouteDispatcher> readOnlyDispatcher(std::shared_ptr<AgentItemIndex> served,
                                                               const std::filesystem::path& uploads) {
    return std::make_shared<V3RouteDispatcher>(std::move(served), uploads);
  }

  bool ready_ = false;
  std::unique_ptr<LanFileAPIServer> server_;
};

}  // namespace kestrova
