/*
 * Obtains, stores and renews the relay tokens through one minter client. Maintenance reads the
 * current bridge token, judges it by its claims and then enrols, renews or leaves it; success
 * clears the back-off and a failed mint or store advances it. Phone requests are answered from the
 * cached relay token, and a new one is minted with the bridge token once the cached one is due.
 * Both paths hold the operation lock across a mint, while the state lock covers just the cache,
 * the back-off fields and the last error.
 */
#include "agent/relay/AgentRelayCredentialManager.h"

#include <cmath>
#include <system_error>
#include <vector>

#include "agent/relay/AgentRelayCredentialError.h"
#include "core/relay/RelayTokenClaims.h"
#include "platform/files/PrivateFileWriter.h"
#include "platform/files/WholeFile.h"

namespace kestrova {

namespace {

// Must match the service's error code exactly: renew() compares it to tell a revoked token from an
// ordinary refusal.
constexpr const char* kRevokedCode = "bridge_token_revoked";

// One decoded character and the UTF-8 bytes it is written with (U+FFFD for a byte that starts no
// valid sequence).
struct Character {
  char32_t codePoint;
  // A view into the decoded text or the static replacement, so the text must outlive the
  // characters.
  std::string_view bytes;
};

// Decodes by the lead byte's high bits, then folds in six bits per continuation byte. C3 A9 has
// length 2 and starts with 0x03; (0x03 << 6) | 0x29 gives U+00E9.
std::vector<Character> decodedCharacters(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::vector<Character> characters;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t codePoint = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    // The length test comes before the continuation bytes are read, so a sequence cut off at the
    // end of the text is never read past it.
    bool valid = length != 0 && at + length <= text.size();
    for (std::size_t next = 1; valid && next < length; ++next) {
      const auto continuation = static_cast<unsigned char>(text[at + next]);
      valid = (continuation & 0xC0) == 0x80;
      codePoint = (codePoint << 6) | (continuation & 0x3F);
    }
    if (!valid) {
      characters.push_back({0xFFFD, replacement});
      // Moves on by one byte, not by the announced length, so a valid character right after a
      // broken lead byte is still decoded. A trailing E2 80 gives two replacement characters.
      ++at;
      continue;
    }
    characters.push_back({codePoint, text.substr(at, length)});
    at += length;
  }
  return characters;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isHorizontalSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Truncates to whole seconds, the unit of the token claims: 1999.9 becomes 1999, so a token
// expiring at 2000 still counts as live then.
std::int64_t wholeSeconds(Date now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

Date later(Date now, double seconds) {
  return now + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// The members are initialised in declaration order, so `configuration_` is ready when the default
// client and the first retry delay are taken from it. An empty `log` becomes a function that does
// nothing, so log_ can be called without a test.
AgentRelayCredentialManager::AgentRelayCredentialManager(Configuration configuration,
                                                         std::shared_ptr<AgentRelayTokenMinter> client, Log log)
    : configuration_(std::move(configuration)),
      client_(client ? std::move(client)
                     : std::make_shared<AgentRelayWorkerClient>(configuration_.relayBaseURL, configuration_.tunnelID)),
      log_(log ? std::move(log) : [](const std::string&) {}),
      retryDelay_(configuration_.initialRetryDelay) {}

std::optional<std::string> AgentRelayCredentialManager::readFirstLine(const std::filesystem::path& file) {
  std::string contents;
  try {
    contents = WholeFile::read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto characters = decodedCharacters(contents);
  // Only leading line breaks are skipped, not lines of blanks: "\n  abc \ndef" gives "abc", but "
  // \nabc" gives nothing because its first line trims to nothing. CR LF counts as two breaks,
  // which does no harm here.
  std::size_t start = 0;
  while (start < characters.size() && isLineBreak(characters[start].codePoint)) ++start;
  if (start == characters.size()) return std::nullopt;
  std::size_t end = start;
  while (end < characters.size() && !isLineBreak(characters[end].codePoint)) ++end;
  while (start < end && isHorizontalSpace(characters[start].codePoint)) ++start;
  while (end > start && isHorizontalSpace(characters[end - 1].codePoint)) --end;
  if (start == end) return std::nullopt;
  std::string line;
  for (std::size_t at = start; at < end; ++at) line += characters[at].bytes;
  return line;
}

void AgentRelayCredentialManager::writeSecretAtomically(const std::string& secret, const std::filesystem::path& file) {
  try {
    PrivateFileWriter::createFolder(file);
    // The added newline is dropped again by readFirstLine(), so the token reads back without it.
    PrivateFileWriter::replace(file, bytesOf(secret + "\n"));
  } catch (const std::system_error& error) {
    throw AgentRelayCredentialError::writeFailed(error.code().message());
  } catch (const std::exception& error) {
    throw AgentRelayCredentialError::writeFailed(error.what());
  }
}

std::string AgentRelayCredentialManager::currentBridgeToken() const {
  // The file comes first because renewals are written there, and the literal token never changes.
  // A file that is missing, unreadable or blank falls through to the literal.
  if (configuration_.bridgeTokenFile) {
    if (auto token = readFirstLine(*configuration_.bridgeTokenFile)) return *token;
  }
  if (configuration_.literalBridgeToken && !configuration_.literalBridgeToken->empty()) {
    return *configuration_.literalBridgeToken;
  }
  throw AgentRelayCredentialError::noBridgeToken();
}

std::optional<std::string> AgentRelayCredentialManager::lastError() const {
  std::lock_guard guard(stateLock_);
  return lastError_;
}

DirectRelayCredentials AgentRelayCredentialManager::documentFor(const RelayMintedToken& token) const {
  return DirectRelayCredentials{configuration_.relayBaseURL, configuration_.tunnelID, configuration_.targetDeviceID,
                                2, token.token, token.expiresAt};
}

// The caller must hold `stateLock_`; the mutex is not recursive, so locking it here would break
// both callers.
std::optional<DirectRelayCredentials> AgentRelayCredentialManager::freshCachedDocumentLocked(Date now) const {
  if (!cachedRelayToken_ ||
      DirectRelayCredentials::needsRefresh(cachedRelayTokenIssuedAt_, cachedRelayToken_->expiresAt, now)) {
    return std::nullopt;
  }
  return documentFor(*cachedRelayToken_);
}

DirectRelayCredentials AgentRelayCredentialManager::relayCredentials(Date now) {
  {
    // A fresh cached token is returned without the operation lock, so a mint in progress does not
    // hold up such requests.
    std::lock_guard state(stateLock_);
    if (auto cached = freshCachedDocumentLocked(now)) return *cached;
  }
  std::lock_guard operation(operationLock_);
  {
    // Looks again because another thread may have minted while this one waited for the operation
    // lock; without this, each waiting caller would mint its own token.
    std::lock_guard state(stateLock_);
    if (auto cached = freshCachedDocumentLocked(now)) return *cached;
  }
  try {
    const std::string bridgeToken = currentBridgeToken();
    RelayMintedToken minted = client_->mint("relay", configuration_.relayTokenTTLSeconds, bridgeToken);
    // The issue time decides when the token is due for refresh. It comes from the reply, else from
    // the token's own claims, else from the caller's clock.
    std::int64_t issuedAt = wholeSeconds(now);
    if (minted.issuedAt) {
      issuedAt = *minted.issuedAt;
    } else if (const auto claims = RelayTokenClaims::fromToken(minted.token)) {
      issuedAt = claims->issuedAt;
    }
    std::lock_guard state(stateLock_);
    cachedRelayToken_ = std::move(minted);
    cachedRelayTokenIssuedAt_ = issuedAt;
    return documentFor(*cachedRelayToken_);
  } catch (const AgentRelayCredentialError& error) {
    std::lock_guard state(stateLock_);
    lastError_ = std::string("relay token mint failed: ") + error.what();
    // Being due for refresh is not being expired. With lifetime 1000 to 2000, a failed mint at
    // 1600 still hands out the cached token; at 2000 the error is rethrown.
    if (cachedRelayToken_ && wholeSeconds(now) < cachedRelayToken_->expiresAt) return documentFor(*cachedRelayToken_);
    throw;
  }
}

void AgentRelayCredentialManager::storeBridgeToken(const RelayMintedToken& minted) const {
  // Checked before anything is written, so a token for another scope or device cannot replace the
  // working one on disk.
  if (minted.scope != "bridge" || minted.targetDeviceID != configuration_.targetDeviceID) {
    throw AgentRelayCredentialError::invalidWorkerResponse();
  }
  if (!configuration_.bridgeTokenFile) throw AgentRelayCredentialError::writeFailed("no --relay-bridge-token-file");
  writeSecretAtomically(minted.token, *configuration_.bridgeTokenFile);
}

void AgentRelayCredentialManager::succeeded() {
  std::lock_guard state(stateLock_);
  retryDelay_ = configuration_.initialRetryDelay;
  nextAttemptAt_.reset();
  lastError_.reset();
}

// Waits the current delay and doubles it for the next failure: with the defaults 30, 60, 120 and
// so on to 1920, then 3600, since 3840 is capped. It takes `stateLock_` itself, so callers must
// not hold it, and logs after releasing it.
AgentRelayCredentialManager::MaintenanceResult AgentRelayCredentialManager::failed(const std::string& message, Date now) {
  double delay = 0;
  {
    std::lock_guard state(stateLock_);
    delay = retryDelay_;
    nextAttemptAt_ = later(now, delay);
    retryDelay_ = std::min(2 * delay, configuration_.maximumRetryDelay);
    lastError_ = message;
  }
  log_(message + "; retrying in " + std::to_string(static_cast<std::int64_t>(std::trunc(delay))) + " s");
  return {MaintenanceOutcome::failed, message};
}

AgentRelayCredentialManager::MaintenanceResult AgentRelayCredentialManager::maintainBridgeToken(Date now) {
  // Does not wait for a mint in progress, so the maintenance queue is not blocked; a later pass
  // does the work.
  std::unique_lock operation(operationLock_, std::try_to_lock);
  if (!operation.owns_lock()) return {MaintenanceOutcome::busy, {}};
  {
    std::lock_guard state(stateLock_);
    if (nextAttemptAt_ && now < *nextAttemptAt_) return {MaintenanceOutcome::backingOff, {}};
  }
  std::optional<std::string> token;
  try {
    // Having no token is a normal state before enrolment, so the error is dropped and the empty
    // optional leads to enrol().
    token = currentBridgeToken();
  } catch (const AgentRelayCredentialError&) {
  }
  if (!token) return enrol(false, now);
  const auto claims = RelayTokenClaims::fromToken(*token);
  // Expiry is tested before renewal, because an expired token is not used as a credential for its
  // own successor. The second equal to `expiresAt` already counts as expired.
  if (claims && claims->expiresAt <= wholeSeconds(now)) return enrol(true, now);
  // A token without readable claims gives no dates to judge, and without a file a renewed token
  // could not be kept, so both are left alone. With a file configured, a literal token that is due
  // is renewed into that file, which then takes precedence.
  if (!configuration_.bridgeTokenFile || !claims ||
      !DirectRelayCredentials::needsRefresh(claims->issuedAt, claims->expiresAt, now)) {
    succeeded();
    return {MaintenanceOutcome::unchanged, {}};
  }
  return renew(*token, now);
}

AgentRelayCredentialManager::MaintenanceResult AgentRelayCredentialManager::renew(const std::string& token, Date now) {
  try {
    // The current bridge token is itself the credential for its successor.
    storeBridgeToken(client_->mint("bridge", configuration_.bridgeTokenTTLSeconds, token));
  } catch (const std::exception& error) {
    const std::string message = std::string("relay bridge token renewal failed: ") + error.what();
    // The handler also sees errors of other types, for which the cast gives null; those and a
    // refusal without a code count as not revoked.
    const auto* refusal = dynamic_cast<const AgentRelayCredentialError*>(&error);
    const bool revoked = refusal != nullptr && refusal->errorCase() == AgentRelayCredentialError::Case::workerRejected &&
                         refusal->errorCode() == std::optional<std::string>(kRevokedCode);
    if (!revoked) return failed(message, now);
    log_("relay: the Worker revoked this computer's bridge token (reuse detected); re-enrollment required");
    // The back-off is recorded before the callback runs. The callback must not call back into
    // maintenance or minting, since this thread still owns the non-recursive operation lock.
    auto result = failed(message, now);
    if (onBridgeTokenRevoked_) onBridgeTokenRevoked_();
    return result;
  }
  log_("relay: bridge token renewed");
  succeeded();
  if (onBridgeTokenChanged_) onBridgeTokenChanged_();
  return {MaintenanceOutcome::renewed, {}};
}

// `tokenExpired` only selects the text of the last error; the enrolment is the same either way.
AgentRelayCredentialManager::MaintenanceResult AgentRelayCredentialManager::enrol(bool tokenExpired, Date now) {
  std::optional<std::string> enrollToken;
  if (configuration_.enrollTokenFile && configuration_.bridgeTokenFile) {
    enrollToken = readFirstLine(*configuration_.enrollTokenFile);
  }
  // Waiting for an enrolment token is not a failure and leaves the back-off alone, so the next
  // pass looks for the file again.
  if (!enrollToken) {
    std::lock_guard state(stateLock_);
    lastError_ = tokenExpired ? "relay bridge token expired; re-enrollment required"
                              : "no relay bridge token (enrollment pending)";
    return {MaintenanceOutcome::awaitingEnrollment, {}};
  }
  try {
    storeBridgeToken(client_->mint("bridge", configuration_.bridgeTokenTTLSeconds, *enrollToken));
  } catch (const std::exception& error) {
    return failed(std::string("relay enrollment failed: ") + error.what(), now);
  }
  // The enrolment token is deleted only after the bridge token is stored, so a failed attempt can
  // be repeated with it. A failed deletion is ignored because enrolment has already succeeded.
  std::error_code ignored;
  std::filesystem::remove(*configuration_.enrollTokenFile, ignored);
  log_("relay: enrolled, bridge token stored");
  succeeded();
  if (onBridgeTokenChanged_) onBridgeTokenChanged_();
  return {MaintenanceOutcome::enrolled, {}};
}

}  // namespace kestrova
