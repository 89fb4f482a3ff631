#pragma once

#include <string>
#include <vector>

#include "agent/menubar/MenuBarAgentError.h"
#include "agent/menubar/MenuBarAgentStatus.h"
#include "agent/pairing/AgentLocalOverviewPayload.h"
#include "agent/pairing/AgentPairedDevicePayload.h"
#include "agent/pairing/AgentPairingInviteStatus.h"
#include "agent/pairing/AgentPairingIssuedInvitation.h"

namespace kestrova {

// What the tray asks of its agent. Each call blocks its caller until the answer is in and throws
// MenuBarAgentError, nothing else. Calls may run on several threads at once.
class MenuBarAgentAPI {
 public:
  virtual ~MenuBarAgentAPI() = default;

  virtual MenuBarAgentStatus status() const = 0;
  virtual AgentLocalOverviewPayload overview() const = 0;
  // The older pairing document's text.
  virtual std::string pairingPayload() const = 0;
  // A new invitation offering `publicHosts` too, in this order.
  virtual AgentPairingIssuedInvitation pairingInvite(const std::vector<std::string>& publicHosts) const = 0;
  virtual AgentPairingInviteStatus pairingInviteStatus(const std::string& inviteID) const = 0;
  virtual std::vector<AgentPairedDevicePayload> devices() const = 0;
  virtual void revoke(const std::string& deviceID) const = 0;
  virtual void refreshSnapshot() const = 0;
};

}  // namespace kestrova
