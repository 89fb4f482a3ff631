/*
 * Issues pairing invitations for the tray, answers the phones that use them, and records the
 * devices. issueInvitation() stores a hash of a new code and returns the encoded document; a
 * phone's request then passes refusalBeforeBody() and pairChecked(), which writes the device to
 * the registry before paired() marks the invitation used and signs the answer. A first pairing
 * stays provisional until the answer's delivered callback leads to confirmDelivered().
 * Invitations, the attempt limiter and the registry file are worked on under lock_, while log
 * lines are written after it is released.
 */
#include "agent/pairing/AgentPairingCoordinator.h"

#include <algorithm>
#include <cctype>

#include "agent/pairing/AgentEndpointCalculator.h"
#include "agent/pairing/AgentPairingIssueError.h"
#include "core/pairing/DirectPairErrorResponse.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectDeviceRegistryError.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"
#include "platform/encoding/Uuid.h"
#include "platform/json/Json.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

// What a phone is told of a registry that failed: the registry's own words where they are fixed, never
// the system's (a path of this computer, an errno text), which go to the log alone.
std::string registryFailureForPhone(const std::exception& failure) {
  const auto* registryError = dynamic_cast<const DirectDeviceRegistryError*>(&failure);
  if (registryError == nullptr) return "the device registry could not be updated";
  switch (registryError->errorCase()) {
    case DirectDeviceRegistryError::Case::readFailed:
      return "the device registry could not be read";
    case DirectDeviceRegistryError::Case::writeFailed:
      return "the device registry could not be written";
    default:
      // A case added to the enum lands here and shows its what() to the phone, so one whose text
      // carries a path or a system message needs its own branch above.
      return registryError->what();
  }
}

using State = AgentPairingInviteStatus::State;

// Error answers use the same JSON format as the request and the successful answer, so a phone
// needs one decoder setup for the three.
AgentPairingHTTPResult answer(int status, std::string reason, std::string_view error, const std::string& message) {
  AgentPairingHTTPResult result;
  result.status = status;
  result.reason = std::move(reason);
  try {
    result.body = bytesOf(Json::encode(DirectPairErrorResponse{std::string(error), message}, DirectPairRequest::jsonFormat()));
  } catch (const std::exception&) {
    result.body.clear();  // an answer that cannot be encoded goes out empty
  }
  return result;
}

AgentPairingHTTPResult tooManyAttempts() {
  return answer(429, "Too Many Requests", DirectPairErrorResponse::attemptsExceeded,
                "too many failed pairing attempts from this address; try again later");
}

AgentPairingHTTPResult gone(std::string_view error, const std::string& message) {
  return answer(410, "Gone", error, message);
}

// A value from the network or the tray as it may appear inside one log line: control characters
// would let it forge line breaks, so they are written as \xNN.
std::string printable(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string shown;
  for (const char character : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters. As it is, UTF-8 names stay readable while a line feed becomes "\x0a".
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      shown += digits[byte >> 4];
      shown += digits[byte & 0xf];
    } else {
      shown += character;
    }
  }
  return shown;
}

// "2024-05-01 12:00:00 +0000": the time as a log line shows it.
std::string logTime(Date date) {
  std::string text = dates::iso8601(date);
  std::replace(text.begin(), text.end(), 'T', ' ');
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, " +0000");
  return text;
}

// inviteStatus() compares identifiers exactly, so the tray must send back the lower-case spelling
// it was given.
std::string lowercaseUUID() {
  std::string text = Uuid::random().uuidString();
  for (char& character : text) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return text;
}

// Thrown inside a registry update to leave the file unwritten.
struct NoSuchDevice {};
struct NothingToConfirm {};

}  // namespace

AgentPairingCoordinator::AgentPairingCoordinator(Configuration configuration, Options options)
    : configuration_(std::move(configuration)), options_(std::move(options)) {}

// Colons are dropped wherever they stand, so "AB:CD" and "ABCD" both give the two bytes 0xab 0xcd.
// Text that is not hex is left to Hex::decode() to refuse.
std::optional<Bytes> AgentPairingCoordinator::hexData(std::string_view text) {
  std::string digits;
  for (const char character : text) {
    if (character != ':') digits += character;
  }
  return Hex::decode(digits);
}

void AgentPairingCoordinator::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Everything that can be refused, from the certificate to the encoding, comes before the
// invitation list is touched. A failed call therefore leaves an earlier invitation usable.
AgentPairingIssuedInvitation AgentPairingCoordinator::issueInvitation(const std::vector<std::string>& extraPublicHosts) {
  std::optional<Bytes> fingerprint;
  if (configuration_.tlsCertificateSHA256Hex) fingerprint = hexData(*configuration_.tlsCertificateSHA256Hex);
  // A SHA-256 digest has 32 bytes, 64 hex digits. The fingerprint and the HTTPS port are both
  // required because refusalBeforeBody() turns away pairing over plain HTTP.
  if (!fingerprint || fingerprint->size() != 32 || !configuration_.httpsPort) {
    throw AgentPairingIssueError::httpsUnavailable();
  }

  AgentEndpointCalculator calculator;
  calculator.httpsPort = *configuration_.httpsPort;
  calculator.publicEndpoints = configuration_.publicEndpoints;
  // Values are handed over where the configuration has them; otherwise the calculator keeps what
  // it started with.
  if (configuration_.localHostName) calculator.localHostName = configuration_.localHostName;
  if (configuration_.lanIPv4Addresses) calculator.lanIPv4Addresses = configuration_.lanIPv4Addresses;
  calculator.dynamicPublicEndpoints = configuration_.dynamicPublicEndpoints;
  if (configuration_.globalIPv6Addresses) calculator.globalIPv6Addresses = configuration_.globalIPv6Addresses;
  const auto endpoints = calculator.endpoints(extraPublicHosts);
  if (endpoints.empty()) throw AgentPairingIssueError::noEndpoints();

  const Bytes code = options_.generateCode();
  const Date now = options_.clock->now();
  // This one whole-second value goes into the phone's document, the stored invitation and the
  // tray's answer, so the three agree on the end.
  const Date expiresAt = dates::fromWholeSeconds(
      dates::wholeSecondsSince1970(now + std::chrono::duration_cast<Date::duration>(configuration_.invitationLifetime)));

  std::string payload;
  try {
    const DirectPairingInvitation invitation(configuration_.macDeviceID, configuration_.macDisplayName, endpoints,
                                             *fingerprint, configuration_.macAgreementPublicKey,
                                             configuration_.macIdentityKey.publicKey().rawRepresentation(), code,
                                             expiresAt);
    payload = std::string(DirectPairingInvitation::prefix) + Base64::encodeURL(invitation.encodedBinary());
  } catch (const std::exception& failure) {
    throw AgentPairingIssueError::invalid(failure.what());
  }

  // The list keeps the code's hash; the code itself leaves in the payload. The identifier is
  // copied out next because the invitation is moved into the list below.
  Invite invite{lowercaseUUID(), DirectPairingCode::hash(code), expiresAt};
  const std::string inviteID = invite.id;
  {
    std::lock_guard guard(lock_);
    for (auto& earlier : invites_) {
      // Paired and expired entries keep their state, so the tray can still ask how they ended.
      if (earlier.state == State::pending) earlier.state = State::superseded;
    }
    invites_.push_back(std::move(invite));
    if (invites_.size() > maximumInvites) {
      // The list runs from oldest to newest, so the cut takes the oldest entries and spares the
      // one just added. inviteStatus() then answers unknown for the dropped identifiers.
      invites_.erase(invites_.begin(), invites_.end() - static_cast<std::ptrdiff_t>(maximumInvites));
    }
  }
  // The payload contains the code, so neither belongs in this line.
  log("pairing invite issued (" + std::to_string(endpoints.size()) + " endpoints, expires " + logTime(expiresAt) + ")");
  return {inviteID, std::string(DirectPairingInvitation::type), std::move(payload), expiresAt, endpoints};
}

// The caller must hold lock_. Expiry is applied when somebody asks, so methods that read an
// invitation's state call this first. An invitation is already expired at the exact second of
// expiresAt.
void AgentPairingCoordinator::expirePendingInvites(Date now) {
  for (auto& invite : invites_) {
    if (invite.state == State::pending && invite.expiresAt <= now) invite.state = State::expired;
  }
}

AgentPairingInviteStatus AgentPairingCoordinator::inviteStatus(const std::string& inviteID) {
  std::lock_guard guard(lock_);
  expirePendingInvites(options_.clock->now());
  for (const auto& invite : invites_) {
    if (invite.id == inviteID) {
      return {invite.id, invite.state, invite.expiresAt, invite.failedAttempts, invite.deviceID, invite.deviceName};
    }
  }
  // An identifier that was not issued, or has been cut from the list, gets an ordinary answer with
  // empty fields, not an exception.
  return {inviteID, State::unknown, std::nullopt, 0, std::nullopt, std::nullopt};
}

// Reads the registry file afresh on each call, under the lock that also covers this class's
// updates. A failure to load goes to the caller.
std::vector<AgentPairedDevicePayload> AgentPairingCoordinator::devices() {
  std::lock_guard guard(lock_);
  const auto registry = DirectDeviceRegistry::load(configuration_.registryURL);
  std::vector<AgentPairedDevicePayload> devices;
  for (const auto& record : registry.devices()) {
    // A pairing whose answer may not have reached the phone is not shown as a paired device.
    if (!record.pendingUntil) devices.push_back(AgentPairedDevicePayload::from(record));
  }
  return devices;
}

// Gives nothing when the registry does not know the device; other registry failures reach the
// caller as exceptions. Past the catch, revoked is known to hold a record, which the last line
// relies on.
std::optional<AgentPairedDevicePayload> AgentPairingCoordinator::revoke(const std::string& deviceID) {
  std::optional<DirectDeviceRecord> revoked;
  {
    std::lock_guard guard(lock_);
    const Date now = options_.clock->now();
    try {
      DirectDeviceRegistry::update(configuration_.registryURL, [&](DirectDeviceRegistry& registry) {
        // The tray may send the identifier with the spaces it was typed or copied with.
        revoked = registry.revoke(WhitespaceText::trimmed(deviceID), now);
        if (!revoked) throw NoSuchDevice{};
      });
    } catch (const NoSuchDevice&) {
      return std::nullopt;
    }
  }
  log("revoked device " + printable(deviceID));
  return AgentPairedDevicePayload::from(*revoked);
}

AgentPairingHTTPResult AgentPairingCoordinator::handlePairRequest(const Bytes& body, bool isSecureTransport,
                                                                  const std::optional<std::string>& remoteAddress) {
  if (auto refusal = refusalBeforeBody(body.size(), isSecureTransport, remoteAddress)) return std::move(*refusal);
  return pairChecked(body, remoteAddress.value_or("unknown"));
}

// Needs the body's length but not its bytes, so it can be asked before they are read. Returns
// nothing when the request may go on. Requests without an address share the single count of
// "unknown".
std::optional<AgentPairingHTTPResult> AgentPairingCoordinator::refusalBeforeBody(
    std::uint64_t bodyLength, bool isSecureTransport, const std::optional<std::string>& remoteAddress) {
  if (!isSecureTransport) {
    return answer(403, "Forbidden", DirectPairErrorResponse::requiresTLS, "pairing is only accepted over HTTPS");
  }
  const std::string address = remoteAddress.value_or("unknown");
  {
    std::lock_guard guard(lock_);
    // Looked up under lock_ because the limiter has no lock of its own and may erase an ended
    // entry here.
    if (attempts_.isLimited(address, options_.clock->now())) return tooManyAttempts();
  }
  if (bodyLength > DirectPairRequest::maximumBodyBytes) {
    return answer(413, "Payload Too Large", DirectPairErrorResponse::malformedRequest, "pairing request is too large");
  }
  return std::nullopt;
}

// lock_ is held from choosing the invitation until it is marked used. Of two phones sending the
// same code at once, the second finds it paired and gets 410. A body that does not decode is
// answered before that and is not counted as a failed attempt.
AgentPairingHTTPResult AgentPairingCoordinator::pairChecked(const Bytes& body, const std::string& address) {
  DirectPairRequest request;
  try {
    request = Json::decode<DirectPairRequest>(textOf(body), DirectPairRequest::jsonFormat());
  } catch (const std::exception&) {
    return answer(400, "Bad Request", DirectPairErrorResponse::malformedRequest, "pairing request is not valid JSON");
  }

  // Lines are gathered here and written after the lock is released, so the log function does not
  // run under it. The early returns below lose nothing, as no line has been added by then.
  std::vector<std::string> logLines;
  AgentPairingHTTPResult result;
  {
    std::lock_guard guard(lock_);
    expirePendingInvites(options_.clock->now());
    // Searches from the newest entry back. With paired, superseded and pending in the list, the
    // pending one is chosen; once it has expired, the phone is told so and does not fall back to
    // the older paired entry.
    const auto chosen = std::find_if(invites_.rbegin(), invites_.rend(),
                                     [](const Invite& invite) { return invite.state != State::superseded; });
    if (chosen == invites_.rend()) {
      return gone(DirectPairErrorResponse::codeUnavailable, "no pairing code is active on this computer");
    }
    Invite& invite = *chosen;
    switch (invite.state) {
      case State::paired:
        return gone(DirectPairErrorResponse::codeUsed, "this pairing code was already used");
      case State::expired:
        return gone(DirectPairErrorResponse::codeExpired, "this pairing code has expired");
      case State::locked:
        return tooManyAttempts();
      case State::unknown:
      case State::superseded:
        return gone(DirectPairErrorResponse::codeUnavailable, "no pairing code is active on this computer");
      case State::pending:
        break;
    }

    // Counts the failure on both the invitation and the address, but the address's count decides
    // the answer: failures one to four in a window give 401, the fifth gives 429. After that
    // refusalBeforeBody() turns the address away until its window ends.
    const auto fail = [&](std::string_view error, const std::string& message) {
      ++invite.failedAttempts;
      const Date now = options_.clock->now();
      const std::int64_t count = attempts_.recordFailure(address, now);
      if (count >= AgentPairingAttemptLimiter::shutOutAfter) {
        logLines.push_back("pairing attempts from " + printable(address) + " paused after " + std::to_string(count) +
                           " failures");
        return tooManyAttempts();
      }
      return answer(401, "Unauthorized", error, message);
    };

    // The checks run from proof of the code to the details, so messages about the computer or a
    // field go to a phone that has shown it knows the code. The later branches may read *code
    // because the first one catches a missing value.
    const auto code = request.pairingCodeData();
    if (!code || !DirectPairingCode::constantTimeEquals(DirectPairingCode::hash(*code), invite.codeHash)) {
      result = fail(DirectPairErrorResponse::codeInvalid, "the pairing code is not valid");
    } else if (!request.hasValidProof(*code)) {
      result = fail(DirectPairErrorResponse::codeInvalid, "the pairing proof does not match the code");
    } else if (request.macDeviceID != configuration_.macDeviceID.rawValue()) {
      result = fail(DirectPairErrorResponse::macMismatch, "the pairing request is for a different computer");
    } else {
      std::optional<std::string> invalidField;
      try {
        request.validateFields();
      } catch (const std::exception& failure) {
        // Kept for the branch below, so that a bad field goes through fail() and counts like the
        // other refusals.
        invalidField = failure.what();
      }
      const auto signingKey = request.signingPublicKeyData();
      const auto agreementKey = request.agreementPublicKeyData();
      if (invalidField) {
        result = fail(DirectPairErrorResponse::malformedRequest, *invalidField);
      } else if (!signingKey || !agreementKey || !request.hasValidDeviceSignature()) {
        result = fail(DirectPairErrorResponse::signatureInvalid, "the pairing request is not signed by the device key");
      } else {
        const Date now = options_.clock->now();
        // A new session is made even for a phone that is already registered. The same value goes
        // into the record, the signed answer and the delivered callback, which ties the three to
        // this one pairing.
        const DirectTransportSessionID sessionID(Uuid::random().uuidString());
        bool saved = false;
        bool pending = false;
        try {
          DirectDeviceRegistry::update(configuration_.registryURL, [&](DirectDeviceRegistry& registry) {
            registry.dropLapsedPairings(now);
            // A phone that already holds a pairing with this Mac keeps it whatever becomes of this
            // answer; any other pairing counts only once its answer has gone out.
            const auto existing = registry.record(DeviceID(request.deviceID));
            // False just for a record that is neither revoked nor still waiting for confirmation.
            // A new phone, a revoked one and one whose last answer was not confirmed all start as
            // pending.
            pending = !existing || existing->revokedAt || existing->pendingUntil;
            DirectDeviceRecord record(DeviceID(request.deviceID), request.displayName, request.platform, *signingKey,
                                      *agreementKey, sessionID, configuration_.macDeviceID, now, now);
            // While this is set, devices() leaves the phone out. It ends with the invitation, so
            // an answer that is not confirmed does not hold its record open for longer.
            if (pending) record.pendingUntil = invite.expiresAt;
            registry.pair(record);
          });
          // Reached when update() returned without throwing, so the invitation is not used up by a
          // device that was not stored.
          saved = true;
        } catch (const std::exception& failure) {
          // The invitation stays pending and nothing is counted: the phone did everything right.
          logLines.push_back(std::string("pairing registry write failed: ") + failure.what());
          result = answer(500, "Internal Server Error", DirectPairErrorResponse::registryFailed,
                          std::string("this computer could not save the device: ") + registryFailureForPhone(failure));
        }
        if (saved) result = paired(invite, request, sessionID, now, logLines);
        // An answer of 500 gets no callback, since the phone received no signed pairing to
        // confirm. The callback holds copies of the two identifiers but a bare pointer to the
        // coordinator, which must outlive it. It takes lock_ itself, so it has to run after this
        // method has returned.
        if (saved && pending && result.status == 200) {
          result.delivered = [this, deviceID = DeviceID(request.deviceID), sessionID] {
            confirmDelivered(deviceID, sessionID);
          };
        }
      }
    }
  }
  for (const auto& line : logLines) log(line);
  return result;
}

// Called with lock_ held and after the registry write, as it changes the invitation in place. Its
// log line goes into the caller's list for the same reason.
AgentPairingHTTPResult AgentPairingCoordinator::paired(Invite& invite, const DirectPairRequest& request,
                                                       const DirectTransportSessionID& sessionID, Date now,
                                                       std::vector<std::string>& logLines) {
  invite.state = State::paired;
  invite.deviceID = request.deviceID;
  invite.deviceName = request.displayName;
  logLines.push_back("paired device " + printable(request.deviceID) + " (" + std::string(rawValue(request.platform)) +
                     ")");
  try {
    const auto response = DirectPairResponse::makeSigned(request, configuration_.macDeviceID,
                                                         configuration_.macDisplayName, sessionID, now,
                                                         configuration_.macIdentityKey);
    return {200, "OK", bytesOf(Json::encode(response, DirectPairRequest::jsonFormat())), "application/json"};
  } catch (const std::exception&) {
    // The device stays registered and the invitation used: only the answer is lost.
    return answer(500, "Internal Server Error", DirectPairErrorResponse::unavailable,
                  "could not sign the pairing answer");
  }
}

// Runs once the answer has gone out. The session is passed along with the device so that a late
// call for an earlier pairing does not confirm a newer one of the same phone.
void AgentPairingCoordinator::confirmDelivered(const DeviceID& deviceID, const DirectTransportSessionID& sessionID) {
  std::optional<std::string> failure;
  {
    std::lock_guard guard(lock_);
    try {
      DirectDeviceRegistry::update(configuration_.registryURL, [&](DirectDeviceRegistry& registry) {
        // Confirmed first: an answer that went out just as its invitation ran out still counts.
        const bool confirmed = registry.confirmPairing(deviceID, sessionID);
        const bool dropped = registry.dropLapsedPairings(options_.clock->now()) > 0;
        // Lapsed records that were dropped are worth a write even if this pairing was not found;
        // the update is abandoned when neither step changed anything.
        if (!confirmed && !dropped) throw NothingToConfirm{};
      });
    } catch (const NothingToConfirm&) {
      // Revoked and paired again meanwhile, or already lapsed: nothing of this pairing is left.
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  // The answer has already left, so a failed write can no longer change it and is reported in the
  // log.
  if (failure) log("pairing registry write failed: " + *failure);
}

}  // namespace kestrova
