#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/SelectedRootAccessStatus.h"
#include "agent/pairing/AgentLocalOverviewPayload.h"
#include "agent/pairing/AgentPairingCoordinator.h"
#include "agent/pairing/LanLocalControlService.h"
#include "core/records/Identifier.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

namespace kestrova {

// What the older JSON pairing document is made of.
struct AgentLocalPairingIdentity {
  DeviceID macDeviceID;
  std::string displayName;  // the machine's name as phones show it
  std::optional<Bytes> macPrivateKeyRawRepresentation;  // the agreement key's scalar: secret
  std::optional<DirectTransportSessionID> encryptedSessionID;
  std::optional<Bytes> macIdentityPublicKeyRawRepresentation;
};

// The tray's loopback control channel behind the LAN server's loopback check. Every request must
// carry the token of "local-ui-token" in "X-Kestrova-Local-Token" (compared in constant time):
// otherwise 401 "local token required" on any path and method, so an unauthenticated caller learns
// nothing of the routes. Then, by exact method and path:
//   GET  /kestrova/local/overview           the overview (AgentLocalOverviewPayload)
//   POST /kestrova/local/pairing/payload    {"payload": <pairing document text>, "type"}
//   POST /kestrova/local/pairing/invite     a new invitation (body {"publicHosts": [...]}, optional;
//                                           a body that does not decode means no extra hosts)
//   GET  /kestrova/local/pairing/invites/<id>  its state; everything after the prefix is the ID
//   GET  /kestrova/local/devices            the paired devices
//   POST /kestrova/local/devices/revoke     body {"deviceID"}: 400 when blank, 404 when unknown
//   (the four pairing routes answer 409 "pairing_unavailable" while the agent has no coordinator;
//   a refused invitation is 409 "pairing_unavailable: <code>: <reason>")
//   GET  /kestrova/local/status             the status provider's bytes (404 without one)
// Another method on one of those paths is 405 (HEAD included), anything else 404. Text answers are
// "text/plain", one line ending in a line feed; JSON answers are compact with sorted keys, ISO-8601
// dates and "/" escaped. Holds no mutable state: response() runs on many connections at once.
class AgentLocalControl final : public LanLocalControlService {
 public:
  static constexpr std::string_view tokenFileName = "local-ui-token";
  static constexpr std::string_view tokenHeader = "x-kestrova-local-token";

  struct Options {
    std::string token;  // empty: every request is refused
    std::function<AgentLocalOverviewPayload()> overviewProvider;
    std::function<Bytes()> statusProvider;  // may throw; none: the status route answers 404
    std::shared_ptr<AgentPairingCoordinator> pairing;  // none: the pairing routes answer 409
    const Clock* clock = &SystemClock::shared();
  };

  AgentLocalControl(AgentLocalPairingIdentity pairingIdentity, Options options);

  LanLocalControlResponse response(const LanLocalControlRequest& request) override;
  bool acceptsToken(const std::map<std::string, std::string>& headers) const override;

  // The overview of the shared folders. Paths are standardized as folders ("." and ".." resolved,
  // one trailing "/"): first the active roots, then the access entries with absolute paths, each
  // path once. A root's item count (live items with a parent) is given only when the snapshot lists
  // the root, whose identifier is made from the path without its trailing "/" as the snapshot scan
  // makes it. An access entry for the path decides accessActive and error; without one a path is
  // active exactly when it is an active root.
  static AgentLocalOverviewPayload overview(const ProviderSnapshot* snapshot, const std::vector<std::string>& rootPaths,
                                            const std::vector<SelectedRootAccessStatus>& rootAccess,
                                            std::optional<std::int64_t> httpPort,
                                            std::optional<std::int64_t> httpsPort);

  // The token in `file`, trimmed, when the file holds non-blank UTF-8 (it is then set to 0600 and
  // otherwise left alone). Else a new token, 32 random bytes in unpadded base64url (43 characters),
  // written with a line feed through a 0600 temporary file renamed into place. Throws
  // AgentError::invalidArgument ("could not generate a local UI token", "could not write <tmp>",
  // "could not install <file>: <reason>") or the folder's std::system_error.
  static std::string loadOrCreateToken(const std::filesystem::path& file);

  // 127.0.0.0/8, ::1, and ::ffff:127.x.x.x; nothing of any other family.
  static bool isLoopback(const sockaddr_storage& address);
  // A numeric address, brackets and an IPv6 zone allowed ("[::1]", "::1%lo"), that isLoopback().
  // Names are not resolved: "localhost" is false.
  static bool hostIsLoopback(std::string_view host);

 private:
  LanLocalControlResponse pairingPayloadResponse() const;
  LanLocalControlResponse statusResponse() const;
  LanLocalControlResponse pairingInviteResponse(const Bytes& body) const;
  LanLocalControlResponse pairingInviteStatusResponse(const std::string& inviteID) const;
  LanLocalControlResponse devicesResponse() const;
  LanLocalControlResponse revokeResponse(const Bytes& body) const;

  static bool digestEquals(std::string_view left, std::string_view right);

  const AgentLocalPairingIdentity pairingIdentity_;
  const Options options_;
};

}  // namespace kestrova
