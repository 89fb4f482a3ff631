#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "agent/files/LanFileRoutePaths.h"
#include "agent/server/AheadBodyReader.h"
#include "agent/server/LanHTTPConnectionIO.h"
#include "agent/server/LanRequestLogRecord.h"
#include "agent/server/RequestAuthorization.h"
#include "platform/encoding/Bytes.h"

// The handler families the route table hands requests to. Each is optional: a family the runtime
// does not give the table is answered as an absent service (see LanRouteTable). Every method is
// called concurrently from many connections, with the request's body already read (or, for a
// streamed upload, its bodyReader set). A handler may throw: LanFileAPIServerRouteError chooses
// the status, AgentError::snapshotScanInProgress answers 503, anything else answers 500 with the
// error's text; the table never lets an error reach the connection.

namespace kestrova {

// GET "/kestrova/v1/status" and GET "/kestrova/v2/status". The table hands over only after the
// request is authorized; the answer is normally 200 "OK" "application/json".
class LanStatusRouteHandler {
 public:
  virtual ~LanStatusRouteHandler() = default;
  virtual HTTPResponse statusJSON(const HTTPRequest& request) = 0;
  virtual HTTPResponse statusV2JSON(const HTTPRequest& request) = 0;
};

// GET "/kestrova/v2/changes" and POST "/kestrova/v1/snapshot/refresh", after authorization and
// only while no item index is attached (they are retired routes afterwards). The change feed builds
// its payload under the snapshot access lock and encodes it after releasing it.
class LanSnapshotRouteHandler {
 public:
  virtual ~LanSnapshotRouteHandler() = default;
  virtual HTTPResponse changesV2Response(const HTTPRequest& request) = 0;
  virtual HTTPResponse refreshSnapshotResponse(const HTTPRequest& request) = 0;
};

// "/kestrova/v2/relay-credentials" and "/kestrova/v2/endpoints", any method, handed over before
// the table's own authorization: each gates its request itself with
// LanTransportSecurity::sealedPairedOnlyRefusal and notes the outcome in the record.
class LanPairedRouteHandler {
 public:
  virtual ~LanPairedRouteHandler() = default;
  virtual HTTPResponse relayCredentialsResponse(const HTTPRequest& request, LanRequestLogRecord* record) = 0;
  virtual HTTPResponse endpointListResponse(const HTTPRequest& request, LanRequestLogRecord* record) = 0;
};

// The V3 hand-off. While itemIndexAttached() is true, every path equal to "/kestrova/v3" or below
// "/kestrova/v3/" is handed over before the table's own authorization; the hand-off judges the
// request itself and never throws. itemIndexAttached() also decides whether the retired legacy
// routes answer 426; it is read afresh for every request.
class LanV3RouteHandler {
 public:
  virtual ~LanV3RouteHandler() = default;
  virtual bool itemIndexAttached() const = 0;
  virtual HTTPResponse v3Response(HTTPRequest& request, LanRequestLogRecord* record) = 0;
  // The refusal v3Response would give whatever the body, decided on the head alone so that the
  // body is never read; nothing when the body is needed to decide.
  virtual std::optional<HTTPResponse> v3PreBodyRefusal(const HTTPRequest&, LanRequestLogRecord*) {
    return std::nullopt;
  }
  // The reader that opens this request's sealed body as v3Response would, as its bytes arrive on
  // the thread that reads it ahead of its turn (v3Response uses what it opened only once the
  // signature holds); none for a request whose body it would not open.
  virtual std::unique_ptr<AheadBodyReader> v3SealedBodyOpening(const HTTPRequest& head) {
    (void)head;
    return nullptr;
  }
};

// The legacy file routes, reached after authorization. The table matches the paths with
// LanFileRoutePaths and passes the decoded pieces. It calls commitCreateUploadResponse and
// createItemResponse holding the snapshot access lock; the other handlers take that lock themselves
// where they need it.
class LanFileRouteHandler {
 public:
  virtual ~LanFileRouteHandler() = default;
  virtual HTTPResponse uploadStatusResponse(const std::string& uploadID, HTTPRequest& request) = 0;
  virtual HTTPResponse contentResponse(const std::string& itemID, HTTPRequest& request) = 0;
  virtual HTTPResponse receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest& request) = 0;
  virtual HTTPResponse replaceContentResponse(const std::string& itemID, HTTPRequest& request) = 0;
  virtual HTTPResponse commitReplaceUploadResponse(const std::string& itemID, const std::string& uploadID,
                                                   HTTPRequest& request) = 0;
  virtual HTTPResponse commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                                  HTTPRequest& request) = 0;
  virtual HTTPResponse createItemResponse(const LanCreatePath& path, HTTPRequest& request) = 0;
  virtual HTTPResponse moveItemResponse(const std::string& itemID, HTTPRequest& request) = 0;
  virtual HTTPResponse deleteItemResponse(const std::string& itemID, HTTPRequest& request) = 0;
};

// Paths beginning "/kestrova/local/": nothing for any other path. Reached without the pre-body
// authorization; the handler tests the connection's peer itself.
class LanLocalControlHandler {
 public:
  virtual ~LanLocalControlHandler() = default;
  // Asked before the body is read: the refusal of a peer that is not this machine, or of a request
  // without the channel's token; nothing once the head has shown both.
  virtual std::optional<HTTPResponse> localControlPreBodyRefusal(const HTTPRequest& request) = 0;
  virtual std::optional<HTTPResponse> localControlResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) = 0;
};

// The path "/kestrova/v2/pair" exactly: nothing for any other path. Reached without the pre-body
// authorization.
class LanPairingHandler {
 public:
  virtual ~LanPairingHandler() = default;
  // Asked before the body is read: what the route refuses whatever the body says (another method,
  // plain HTTP); nothing when the body decides.
  virtual std::optional<HTTPResponse> pairingPreBodyRefusal(const HTTPRequest& request) = 0;
  virtual std::optional<HTTPResponse> pairingResponse(const HTTPRequest& request, LanHTTPConnectionIO& io) = 0;
};

// What the handlers use of the server's authorization and sealing, for the routes that judge their
// requests themselves (V3, relay credentials, endpoint list) and the mutating file routes.
class LanTransportSecurity {
 public:
  virtual ~LanTransportSecurity() = default;

  // The bearer test: a non-empty token, "Authorization" exactly "Bearer <token>" (compared in
  // constant time), and a channel that may carry the token (TLS, or a loopback peer on plain HTTP).
  virtual bool bearerTokenAccepted(const HTTPRequest& request) const = 0;
  // The signature of a "direct-v1" request checked against the paired-device registry, with the
  // real body, and registered with the replay guard. unauthorized without a registry.
  virtual RequestAuthorization registryPairedRequestAuthorization(const HTTPRequest& request) = 0;
  virtual bool hasDeviceRegistry() const = 0;
  // Whether the server has base sealing settings.
  virtual bool hasSealingSettings() const = 0;
  // Sealing settings and a Mac identity key: signed (version 2) answers are possible.
  virtual bool originHasIdentityKey() const = 0;
  // The body to act on: the opened plaintext of a sealed "direct-v1" body, or the body as received
  // for any other request. Throws when a sealed body cannot be opened for this request.
  virtual Bytes plaintextRequestBody(const HTTPRequest& request) = 0;
  // The reader that gives plaintextRequestBody() of the request with the body it is handed, or
  // throws what that throws; a sealed body may be opened as its bytes arrive. By default the body
  // is opened once it is whole.
  virtual std::unique_ptr<AheadBodyReader> sealedBodyOpening(const HTTPRequest& head) {
    class WholeBodyOpening final : public AheadBodyReader {
     public:
      WholeBodyOpening(LanTransportSecurity& security, HTTPRequest request)
          : security_(security), request_(std::move(request)) {}
      void received(ByteView) override {}
      std::optional<Bytes> finish(ByteView whole) override {
        request_.body.assign(whole.begin(), whole.end());
        return security_.plaintextRequestBody(request_);
      }

     private:
      LanTransportSecurity& security_;
      HTTPRequest request_;
    };
    return std::make_unique<WholeBodyOpening>(*this, head);
  }
  // The gate of the paired-only GET routes: nothing when a verified, sealed GET from a registered
  // device may proceed; otherwise the refusal to answer (401 "unauthorized\n", 401 "replayed
  // request\n", or 405 with an empty body). Notes the outcome in the record. Never throws.
  virtual std::optional<HTTPResponse> sealedPairedOnlyRefusal(const HTTPRequest& request,
                                                              LanRequestLogRecord* record) = 0;
};

}  // namespace kestrova
