#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pairing/AgentPairedDevicePayload.h"
#include "agent/pairing/AgentPairingAttemptLimiter.h"
#include "agent/pairing/AgentPairingIssuedInvitation.h"
#include "agent/pairing/AgentPairingInviteStatus.h"
#include "agent/pairing/LanPairingService.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairingCode.h"
#include "core/records/Identifier.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The agent's one authority over pairing. It issues one-time invitations (kept in memory only, at
// most 16, oldest dropped first), reports their state, lists and revokes the devices of the
// paired-device registry file, and handles the phone's pair request with a limit on failed
// attempts per remote address (AgentPairingAttemptLimiter). Only the hash of an invitation's code
// is kept; no code, proof or key is ever logged or reported.
//
// Every operation may be called from any thread. One lock guards the invitations and the failure
// table; devices(), revoke() and a pair request hold it across the registry file's load and save,
// and the registry's own writer lock keeps other writers of the file from interleaving.
class AgentPairingCoordinator final : public LanPairingService {
 public:
  static constexpr std::size_t maximumInvites = 16;
  static constexpr std::string_view logKey = "pairing";

  struct Configuration {
    std::filesystem::path registryURL;
    DeviceID macDeviceID;
    std::string macDisplayName;  // cut to 64 bytes in invitations, whole in pair answers
    P256PrivateKey macIdentityKey;
    Bytes macAgreementPublicKey;  // raw 64 bytes
    // Hex, upper or lower case, ":" between pairs allowed; none without HTTPS.
    std::optional<std::string> tlsCertificateSHA256Hex;
    std::optional<std::uint16_t> httpsPort;
    std::vector<std::string> publicEndpoints;
    // The endpoint calculator's sources; each left empty takes the calculator's default (none for
    // the dynamic endpoints).
    std::function<std::vector<std::string>()> lanIPv4Addresses;
    std::function<std::optional<std::string>()> localHostName;
    std::function<std::vector<std::string>()> dynamicPublicEndpoints;
    std::function<std::vector<std::string>()> globalIPv6Addresses;
    std::chrono::seconds invitationLifetime{600};
  };

  struct Options {
    const Clock* clock = &SystemClock::shared();
    std::function<Bytes()> generateCode = DirectPairingCode::generate;
    std::function<void(std::string_view line)> log;  // none: nothing is logged
  };

  AgentPairingCoordinator(Configuration configuration, Options options);

  // Throws AgentPairingIssueError: httpsUnavailable without an HTTPS port or a fingerprint of
  // exactly 32 bytes; noEndpoints when no endpoint can be offered; invalid when the invitation does
  // not encode. A failure changes nothing. On success every pending invitation is superseded.
  AgentPairingIssuedInvitation issueInvitation(const std::vector<std::string>& extraPublicHosts);

  // Never fails: an identifier not held answers state unknown with no expiry and no device. A
  // pending invitation at or past its expiry is marked expired first.
  AgentPairingInviteStatus inviteStatus(const std::string& inviteID);

  // The registry's devices in its order; a missing file is none. Throws DirectDeviceRegistryError.
  std::vector<AgentPairedDevicePayload> devices();

  // Revokes the device (the ID is trimmed; a blank one throws invalidDeviceID), keeping the first
  // revocation time, and rewrites the file. Nothing, and no write, for an unknown device. Throws
  // DirectDeviceRegistryError; a failure leaves the file as it was.
  std::optional<AgentPairedDevicePayload> revoke(const std::string& deviceID);

  // The pair route. In order: not TLS 403 (not counted, even for a shut-out address); a shut-out
  // address 429; a body over 16384 bytes 413; not a pair request 400; then the newest invitation
  // that is not superseded: none 410 pairing_code_unavailable, paired 410 pairing_code_used,
  // expired 410 pairing_code_expired, locked 429; then the code, the proof, the Mac ID, the fields
  // and the device signature, each failure 401 and counted against the address ("unknown" when
  // none is known), the fifth inside a window answered 429. The device is then written to the
  // registry (a failure is 500 pairing_registry_failed, not counted, the invitation still usable),
  // the invitation marked paired and a signed DirectPairResponse answered 200. Never throws.
  //
  // A first pairing (no record of the device, or a revoked or still pending one) is written pending
  // until the invitation's expiry and the answer carries `delivered`, which completes the record (as
  // does the phone's first signed request in the new session: LanRequestAuthorizer); pending records
  // are not listed by devices() and lapse at the next registry write after that time. A device that
  // re-pairs over a record it already holds is written complete at once.
  AgentPairingHTTPResult handlePairRequest(const Bytes& body, bool isSecureTransport,
                                           const std::optional<std::string>& remoteAddress) override;
  std::optional<AgentPairingHTTPResult> refusalBeforeBody(std::uint64_t bodyLength, bool isSecureTransport,
                                                          const std::optional<std::string>& remoteAddress) override;

  // The fingerprint's bytes: ":" removed, either letter case; nothing for an odd length or a
  // character that is not a hex digit.
  static std::optional<Bytes> hexData(std::string_view text);

 private:
  struct Invite {
    std::string id;  // lower-case UUID text
    DirectPairingCode::Hash codeHash;
    Date expiresAt;
    std::int64_t failedAttempts = 0;
    AgentPairingInviteStatus::State state = AgentPairingInviteStatus::State::pending;
    std::optional<std::string> deviceID;
    std::optional<std::string> deviceName;
  };

  // Callers hold lock_.
  void expirePendingInvites(Date now);
  AgentPairingHTTPResult failedAttempt(Invite& invite, const std::string& address, std::string_view error,
                                       const std::string& message);
  AgentPairingHTTPResult pairChecked(const Bytes& body, const std::string& address);
  // Marks the invitation used by the saved device and signs the answer.
  AgentPairingHTTPResult paired(Invite& invite, const DirectPairRequest& request,
                                const DirectTransportSessionID& sessionID, Date now,
                                std::vector<std::string>& logLines);

  // Completes the device's pending record of that session, dropping lapsed ones; a failure is
  // logged, and the record then lapses.
  void confirmDelivered(const DeviceID& deviceID, const DirectTransportSessionID& sessionID);

  void log(const std::string& line) const;

  const Configuration configuration_;
  const Options options_;

  std::mutex lock_;  // guards invites_ and attempts_
  std::vector<Invite> invites_;  // oldest first
  AgentPairingAttemptLimiter attempts_;
};

}  // namespace kestrova
