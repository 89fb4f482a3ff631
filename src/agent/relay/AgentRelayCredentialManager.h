#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/relay/AgentRelayWorkerClient.h"
#include "agent/relay/RelayMintedToken.h"
#include "core/relay/DirectRelayCredentials.h"
#include "platform/time/Date.h"

namespace kestrova {

// Keeps this machine's relay credentials alive: turns the setup's enrolment token into the first
// bridge token (and deletes the enrolment token once the bridge token is stored), renews the bridge
// token from half its lifetime on into the bridge-token file (atomically, 0600 in a 0700 folder),
// backs off after a failed mint (initialRetryDelay doubling up to maximumRetryDelay), reports a
// bridge token the relay service revoked, and mints relay tokens for paired phones, reusing one
// until half its lifetime.
//
// Threads: maintainBridgeToken() on the runtime's serial relay queue, relayCredentials() on the LAN
// server's request threads, the readers from anywhere. Lock order: the operation lock (one mint at
// a time, maintenance or relay token) before the state lock (short reads and writes only, never
// across a request, a file operation or a callback). Tokens never reach the log or lastError.
class AgentRelayCredentialManager {
 public:
  struct Configuration {
    std::string relayBaseURL;
    std::string tunnelID;
    std::string targetDeviceID;
    std::optional<std::filesystem::path> bridgeTokenFile;
    std::optional<std::string> literalBridgeToken;
    std::optional<std::filesystem::path> enrollTokenFile;
    std::int64_t relayTokenTTLSeconds = 604'800;
    std::optional<std::int64_t> bridgeTokenTTLSeconds;  // none: the relay service chooses
    double initialRetryDelay = 30;
    double maximumRetryDelay = 3600;
  };

  enum class MaintenanceOutcome {
    unchanged,           // the bridge token is current (or cannot be renewed here)
    enrolled,            // a first bridge token was minted with the enrolment token and stored
    renewed,             // the bridge token was renewed and stored
    awaitingEnrollment,  // no usable bridge token and no way to enrol; lastError says why
    backingOff,          // an earlier failure's next attempt lies ahead
    busy,                // another mint holds the operation lock
    failed,              // minting or storing failed; the back-off advanced
  };
  struct MaintenanceResult {
    MaintenanceOutcome outcome = MaintenanceOutcome::unchanged;
    std::string message;  // failed: the failure's text
    friend bool operator==(const MaintenanceResult&, const MaintenanceResult&) = default;
  };

  using Log = std::function<void(const std::string&)>;
  using Callback = std::function<void()>;

  // `client`: none builds an AgentRelayWorkerClient for the configuration's base URL and tunnel.
  AgentRelayCredentialManager(Configuration configuration, std::shared_ptr<AgentRelayTokenMinter> client, Log log);

  // Called on the maintenance caller's thread with the operation lock held; set once, before the
  // first maintenance step. Changed: a new bridge token was stored. Revoked: the relay service
  // refused a renewal with "bridge_token_revoked".
  void setOnBridgeTokenChanged(Callback callback) { onBridgeTokenChanged_ = std::move(callback); }
  void setOnBridgeTokenRevoked(Callback callback) { onBridgeTokenRevoked_ = std::move(callback); }

  // The document for a paired phone: the cached relay token until half its lifetime, then a new one
  // (concurrent callers mint once). When minting fails, lastError records it and a cached token that
  // has not expired is still handed out; otherwise throws AgentRelayCredentialError.
  DirectRelayCredentials relayCredentials(Date now);

  // The bridge-token file's first non-empty line, read anew; else the literal token when not empty.
  // Throws AgentRelayCredentialError::noBridgeToken.
  std::string currentBridgeToken() const;

  // One maintenance step; never throws. Does network work only when the token is due, missing or
  // expired and no back-off holds it.
  MaintenanceResult maintainBridgeToken(Date now);

  const Configuration& configuration() const { return configuration_; }
  std::optional<std::string> lastError() const;

  // The first non-empty line of a UTF-8 text file (any Unicode line break ends a line), with the
  // horizontal white space at both ends trimmed; nothing when the file cannot be read or that line
  // trims to nothing.
  static std::optional<std::string> readFirstLine(const std::filesystem::path& file);
  // `secret` and "\n" replace `file` by rename (0600; its folder made 0700 when missing). Throws
  // AgentRelayCredentialError::writeFailed; the file is then as it was.
  static void writeSecretAtomically(const std::string& secret, const std::filesystem::path& file);

 private:
  std::optional<DirectRelayCredentials> freshCachedDocumentLocked(Date now) const;
  DirectRelayCredentials documentFor(const RelayMintedToken& token) const;
  void storeBridgeToken(const RelayMintedToken& minted) const;
  void succeeded();
  MaintenanceResult failed(const std::string& message, Date now);
  MaintenanceResult renew(const std::string& token, Date now);
  MaintenanceResult enrol(bool tokenExpired, Date now);

  const Configuration configuration_;
  const std::shared_ptr<AgentRelayTokenMinter> client_;
  const Log log_;
  Callback onBridgeTokenChanged_;
  Callback onBridgeTokenRevoked_;

  std::mutex operationLock_;
  mutable std::mutex stateLock_;
  std::optional<RelayMintedToken> cachedRelayToken_;
  std::int64_t cachedRelayTokenIssuedAt_ = 0;
  double retryDelay_;
  std::optional<Date> nextAttemptAt_;
  std::optional<std::string> lastError_;
};

}  // namespace kestrova
