#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/pairing/DirectEndpointList.h"
#include "core/relay/DirectRelayCredentials.h"
#include "agent/pairing/LanLocalControlService.h"
#include "agent/pairing/LanPairingService.h"
#include "agent/server/LanRouteHandlers.h"
#include "agent/server/LanServerLog.h"

namespace kestrova {

struct LanServiceRoutesOptions {
  std::shared_ptr<LanTransportSecurity> security;  // required: the gate of the paired-only routes
  std::shared_ptr<LanLocalControlService> localControl;  // none: local routes answer 404
  std::shared_ptr<LanPairingService> pairingCoordinator;  // none: the pair route answers 404
  // Throws when no relay token can be had (answered 503); nothing when the relay is not set up.
  // None: 404 "relay is not configured".
  std::function<std::optional<DirectRelayCredentials>()> relayCredentialsProvider;
  // None, or nothing returned: 404 "endpoint list is not available". What it throws (or what the
  // list's encoding throws) answers 500 with the generic body {"error":"internal_error"}, its text
  // logged only.
  std::function<std::optional<DirectEndpointList>()> endpointListProvider;
  LanServerLog log;  // where the detail of a 500 goes; empty: nowhere
};

// The four routes that gate a request and hand it to another part of the agent: the loopback
// control channel ("/kestrova/local/..."), pairing ("/kestrova/v2/pair"), relay credentials and the
// endpoint list (both only for a verified, sealed GET from a registered phone). Answers are copied
// from the service; the two paired routes answer JSON that the response writer seals. Nothing here
// throws, and no answer body or header is kept or logged.
class LanServiceRoutes final : public LanLocalControlHandler, public LanPairingHandler, public LanPairedRouteHandler {
 public:
  explicit LanServiceRoutes(LanServiceRoutesOptions options);

  // Nothing for a path that does not begin "/kestrova/local/". A peer that is not this machine gets
  // 403 "local routes accept loopback peers only\n" before any header is looked at.
  std::optional<HTTPResponse> localControlResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) override;
  // On the head: 403 as above, 404 without the service, and the service's own answer to a request
  // without its token (which it gives whatever the body).
  std::optional<HTTPResponse> localControlPreBodyRefusal(const HTTPRequest& request) override;

  // Nothing for a path other than "/kestrova/v2/pair". A method other than "POST" (exactly) gets 405
  // with an empty body; the coordinator learns whether the connection is TLS.
  std::optional<HTTPResponse> pairingResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) override;
  // On the head: 405 as above, 404 without the coordinator, and over plain HTTP the coordinator's
  // refusal of an insecure transport (which it gives whatever the body).
  std::optional<HTTPResponse> pairingPreBodyRefusal(const HTTPRequest& request) override;

  HTTPResponse relayCredentialsResponse(const HTTPRequest& request, LanRequestLogRecord* record) override;
  HTTPResponse endpointListResponse(const HTTPRequest& request, LanRequestLogRecord* record) override;

 private:
  const LanServiceRoutesOptions options_;
};

}  // namespace kestrova
