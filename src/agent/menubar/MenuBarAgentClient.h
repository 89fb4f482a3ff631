#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/menubar/MenuBarAgentAPI.h"
#include "agent/menubar/MenuBarConfiguration.h"
#include "platform/encoding/Bytes.h"
#include "platform/net/BlockingHTTPClient.h"

namespace kestrova {

// The tray's channel to its agent: plain HTTP to agentHost:agentHTTPPort. The routes under
// "/kestrova/local/" carry the token of localTokenFile in "X-Kestrova-Local-Token"; the LAN routes
// "/kestrova/v2/status" and "/kestrova/v1/snapshot/refresh" carry "Authorization: Bearer" with the
// token of lanTokenFile. Token files are read afresh on every call. Every call takes 5 s at most,
// the snapshot refresh 300 s.
//
// Failures, by MenuBarAgentError case:
//   no usable local token: notSupported (local routes); no usable LAN token: tokenMissing
//   transport failure: unreachable
//   401 unauthorized; 404, 405 notSupported; 503 busy
//   409 mentioning "mac_pairing_key_unavailable": pairingKeyUnavailable; 409 beginning
//   "pairing_unavailable": pairingUnavailable with the body trimmed; other 409s and every other
//   non-2xx status: httpStatus
//   a body that does not decode, or an empty invitation or payload text: invalidResponse
// When neither token file exists at all, every call fails with notSetUp instead, without a
// request. status() asks the local route first and, on notSupported only, the LAN route.
class MenuBarAgentClient final : public MenuBarAgentAPI {
 public:
  static constexpr std::chrono::milliseconds requestTimeout{5000};
  static constexpr std::chrono::milliseconds refreshTimeout{300000};

  // `session` is required; one may serve any number of clients and threads.
  MenuBarAgentClient(MenuBarConfiguration configuration, std::shared_ptr<const BlockingHTTPClient> session);

  const MenuBarConfiguration& configuration() const { return configuration_; }

  MenuBarAgentStatus status() const override;
  AgentLocalOverviewPayload overview() const override;
  std::string pairingPayload() const override;
  AgentPairingIssuedInvitation pairingInvite(const std::vector<std::string>& publicHosts) const override;
  AgentPairingInviteStatus pairingInviteStatus(const std::string& inviteID) const override;
  std::vector<AgentPairedDevicePayload> devices() const override;
  void revoke(const std::string& deviceID) const override;
  void refreshSnapshot() const override;

  // The token in `file`: the whole file as UTF-8, trimmed of white space and line ends; nothing
  // for a missing or unreadable file, text that is not UTF-8, or a blank one.
  static std::optional<std::string> readToken(const std::filesystem::path& file);
  // The body of a 2xx answer unchanged; otherwise throws the error its status maps to.
  static const Bytes& check(int status, const Bytes& body);
  // Letters, digits and "-" kept; every other byte as "%" and two upper-case hexadecimal digits.
  static std::string escapedPathSegment(std::string_view segment);

 private:
  Bytes send(const std::string& path, const std::string& method, bool local, const std::optional<Bytes>& body,
             std::chrono::milliseconds timeout) const;

  MenuBarConfiguration configuration_;
  std::shared_ptr<const BlockingHTTPClient> session_;
};

}  // namespace kestrova
