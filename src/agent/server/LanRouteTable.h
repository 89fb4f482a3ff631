#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanRequestRouter.h"
#include "agent/server/LanRouteHandlers.h"
#include "agent/server/LanServerLog.h"
#include "platform/time/Clock.h"

namespace kestrova {

class AgentDiskSpaceMonitor;

// The LAN server's route table: which handler answers a request whose body has been read, which
// gate refuses it first, and how every handler error (a std::exception) becomes an answer; any
// other throw is left to the request engine's boundary. Holds no state of its own;
// whether V3 is served and whether the retired legacy routes answer 426 follow one fact read for
// every request, whether the V3 hand-off has an item index attached.
//
// Order of one request: relay credentials and endpoint list (any method, they gate themselves);
// V3 while an index is attached; authorization (401 "unauthorized\n" / "replayed request\n");
// retired routes while an index is attached (426 "update the Kestrova app"); sealing refusals (426
// "encrypted transport required\n"); low disk for PUT and POST (507); then method and path.
//
// Handler errors: LanFileAPIServerRouteError answers its status with its message and a line feed;
// LanFileAPIServerError originReadsBusy 503 with "Retry-After: 1" and no body; the system's own
// errors (LanFileAPIServerError, AgentError, V3Error, ProviderSnapshotChangeFeedError) 500 with
// their text and a line feed. Any other std::exception (a std::system_error, whose words name an
// errno and maybe a path of this machine; a library's failure) answers 500 with the generic body
// {"error":"internal_error"} ("application/json", as the sealed transport answers every 500) and
// its text goes to the log only, under failedLogKey with the method and the path (never the
// query).
//
// A handler family that was not given answers as an absent service: local control 403 for a
// remote peer and 404 "not found\n" otherwise; pairing 405 for a method other than POST and 404
// otherwise; relay credentials and endpoint list pass the paired-only gate first and then answer
// 404 "relay is not configured\n" and 404 "endpoint list is not available\n"; the status, snapshot
// and file families answer 404 "not found\n", as an unknown route does.
class LanRouteTable final : public LanRequestRouter {
 public:
  struct Options {
    std::shared_ptr<LanRequestAuthorizer> authorizer;  // required
    std::shared_ptr<LanTransportSecurity> security;    // required: the paired-only gate of absent families
    std::shared_ptr<LanStatusRouteHandler> status;
    std::shared_ptr<LanSnapshotRouteHandler> snapshot;
    std::shared_ptr<LanPairedRouteHandler> paired;
    std::shared_ptr<LanV3RouteHandler> v3;
    std::shared_ptr<LanFileRouteHandler> files;
    std::shared_ptr<LanLocalControlHandler> localControl;
    std::shared_ptr<LanPairingHandler> pairing;
    // Where "provider-snapshot.json" lies (GET "/kestrova/v1/snapshot").
    std::filesystem::path snapshotDirectory;
    // Set when the server has sealing settings; a "direct-v1" request to a server without them is
    // refused 426, and so is any other request when they require encrypted transport.
    bool hasSealingSettings = false;
    bool requiresEncryptedTransport = false;
    std::shared_ptr<AgentDiskSpaceMonitor> diskSpaceMonitor;  // none: writes are never held back
    const Clock* clock = &SystemClock::shared();
    LanServerLog log;  // where the detail of a 500 goes; empty: nowhere
  };

  static constexpr std::string_view snapshotFileName = "provider-snapshot.json";
  // The key of the log line for a failure answered 500 without its text.
  static constexpr std::string_view failedLogKey = "request-failed";
  // The 500 of a failure whose text may name this machine (an errno's words, a path): the text goes
  // to `log` (when set) under failedLogKey with the request's method and path, and the answer, the
  // body the sealed transport answers such a failure with, names no detail.
  static HTTPResponse failedRequestAnswer(const LanServerLog& log, const HTTPRequest& request,
                                          const std::exception& failure);

  explicit LanRouteTable(Options options);

  bool preBodyAuthorization(const HTTPRequest& request, LanRequestLogRecord* record) override;
  // While an index is attached: the V3 hand-off's own refusal of a request no registered phone
  // signed, and 426 for a retired route (noted "ok": the head passed authorization).
  std::optional<HTTPResponse> preBodyRefusal(const HTTPRequest& request, LanRequestLogRecord* record) override;
  std::optional<HTTPResponse> localControlResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) override;
  std::optional<HTTPResponse> pairingResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) override;
  HTTPResponse routeResponse(HTTPRequest& request, LanRequestLogRecord* record) override;
  // While an index is attached: the V3 hand-off's opening of a V3 request's sealed body.
  std::unique_ptr<AheadBodyReader> sealedBodyOpening(const HTTPRequest& head) override;
  bool itemIndexAttached() const override;
  LanFileRouteShape fileRouteShape(std::string_view path) const override;

 private:
  HTTPResponse authorizedRouteResponse(HTTPRequest& request);
  HTTPResponse methodAndPathResponse(HTTPRequest& request);
  // The snapshot file as it is: streamed from the open file, or read whole for a sealed answer,
  // which is sealed in one piece.
  HTTPResponse snapshotFileResponse(const HTTPRequest& request) const;

  const Options options_;
};

}  // namespace kestrova
