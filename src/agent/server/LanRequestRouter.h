#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "agent/files/LanFileRoutePaths.h"
#include "agent/server/AheadBodyReader.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "agent/server/LanHTTPConnectionIO.h"
#include "agent/server/LanRequestLogRecord.h"

namespace kestrova {

// Everything the request engine hands requests to: authorization before the body, the local-control
// and pairing hand-offs, and the route table. Called concurrently from many connections.
class LanRequestRouter {
 public:
  virtual ~LanRequestRouter() = default;

  // Checks that must pass before any body byte is read; false answers 401. Not asked for
  // "/kestrova/local/..." and "/kestrova/v2/pair". May note the outcome in the record.
  virtual bool preBodyAuthorization(const HTTPRequest& request, LanRequestLogRecord* record) = 0;

  // What the route a request names refuses on its head alone, asked before any body byte is read
  // (once preBodyAuthorization has let the request through, for the routes it is asked for): a
  // retired route, a V3 request no registered phone signed, a local-control request from another
  // machine or without the channel's token, a pairing request the pair route refuses unread.
  // Nothing lets the request go on to its body; for a local-control path it also means the request
  // proved who sent it. May note the outcome in the record.
  virtual std::optional<HTTPResponse> preBodyRefusal(const HTTPRequest&, LanRequestLogRecord*) { return std::nullopt; }

  // The local-control and pairing hand-offs answer only their own paths and give nothing for others.
  virtual std::optional<HTTPResponse> localControlResponse(const HTTPRequest&, LanHTTPConnectionIO&) {
    return std::nullopt;
  }
  virtual std::optional<HTTPResponse> pairingResponse(const HTTPRequest&, LanHTTPConnectionIO&) { return std::nullopt; }

  // Always answers. Errors a handler wants to surface as a status are mapped here, not thrown.
  virtual HTTPResponse routeResponse(HTTPRequest& request, LanRequestLogRecord* record) = 0;

  // The reader that opens a request's sealed body as its bytes arrive, for a route that opens its
  // body itself; none for every other request. Called on the thread that reads the request ahead of
  // its turn, before any of its checks: the request decides later whether what it opened is used.
  virtual std::unique_ptr<AheadBodyReader> sealedBodyOpening(const HTTPRequest& head) {
    (void)head;
    return nullptr;
  }

  // Whether an item index (and with it the V3 routes) is attached.
  virtual bool itemIndexAttached() const = 0;
  // The legacy file route a path names (path without query, still percent-encoded).
  virtual LanFileRouteShape fileRouteShape(std::string_view path) const = 0;
};

}  // namespace kestrova
