#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/common/AgentDiskSpaceStatus.h"
#include "agent/common/AgentLanAPIStatus.h"
#include "agent/server/LanAPIRuntimeStatus.h"
#include "agent/server/LanRouteHandlers.h"
#include "agent/server/LanStatusSnapshotCache.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The HTTPS side of the server as the status documents report it.
struct LanStatusTLSSettings {
  std::uint16_t port = 0;
  std::optional<std::string> certificateSHA256;  // as configured
};

// What the status documents read of the server. Every callable may be called from any thread.
struct LanStatusDocumentsOptions {
  std::string host;
  std::uint16_t port = 0;  // the configured plain-HTTP port
  std::function<bool()> isRunning;     // the plain-HTTP listener; none: false
  std::function<bool()> isTLSRunning;  // the TLS listener; none: false
  std::optional<LanStatusTLSSettings> tls;
  std::filesystem::path snapshotDirectory;
  bool hasEncryptedResponseConfig = false;
  bool requiresEncryptedTransport = false;  // read only with encrypted-response settings
  std::optional<Bytes> macIdentityPublicKey;  // the 64-byte raw public half of the identity key
  bool hasDeviceRegistry = false;
  bool hasSyncOperationQueue = false;
  bool hasRequestLog = false;
  std::function<AgentDiskSpaceStatus(Date now)> diskStatus;  // none: no disk-space monitor
  std::function<LanAPIRuntimeStatus()> runtimeStatusProvider;  // none: no runtime facts
  std::function<bool()> itemIndexAttached;                     // none: false
  std::shared_ptr<LanStatusSnapshotCache> snapshotFacts;       // required
  const Clock* clock = &SystemClock::shared();
};

// The server's three descriptions of itself: the v2 status document (GET "/kestrova/v2/status", and
// the loopback control's status route), the older flat v1 document (GET "/kestrova/v1/status") and
// status.json's "lanAPI" block. Each document is built afresh per call; the snapshot facts come from
// the cache keyed on the source file, so a poll with nothing changed reads no file contents. When
// the facts cannot be had the document says "degraded" with an item count of 0 and is still
// answered. Compact JSON, sorted keys, ISO-8601 dates, absent members left out.
class LanStatusDocuments final : public LanStatusRouteHandler {
 public:
  explicit LanStatusDocuments(LanStatusDocumentsOptions options);

  // Throw only when encoding fails.
  Bytes statusV2JSON() const;
  Bytes statusJSON() const;
  // Never fails; touches no file.
  AgentLanAPIStatus status() const;

  // 200 "OK" "application/json" with the documents above.
  HTTPResponse statusJSON(const HTTPRequest& request) override;
  HTTPResponse statusV2JSON(const HTTPRequest& request) override;

 private:
  std::optional<StatusSnapshotPayload> snapshotFacts() const;
  bool tlsRunning() const;

  const LanStatusDocumentsOptions options_;
};

}  // namespace kestrova
