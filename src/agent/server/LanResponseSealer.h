#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Seals and redacts the answers of requests that arrived over the direct transport (header
// "X-Kestrova-Transport: direct-v1"). The response writer decides when; this seam does how.
class LanResponseSealer {
 public:
  // What the Mac's signature over a sealed answer covers besides the body.
  struct ResponseMetadata {
    int status = 0;
    std::optional<std::string> contentRange;
    std::optional<std::string> etag;
  };

  virtual ~LanResponseSealer() = default;

  // The sealed body of a 2xx answer. Throws when the answer cannot be sealed for this request.
  virtual Bytes encryptedResponseBody(const Bytes& body, const std::string& contentType, const HTTPRequest& request,
                                      const ResponseMetadata& metadata) = 0;
  // A sealed body as parts sent back to back: a short `prefix`, the `bulk`, then a short `suffix`,
  // so that a large sealed box leaves from the buffer it was sealed in instead of being copied
  // behind its envelope header. The body is handed over: a sealer may seal it where it lies and
  // return its buffer as the bulk. The default gives encryptedResponseBody() whole as the prefix.
  struct SealedBody {
    Bytes prefix;
    Bytes bulk;
    Bytes suffix;
  };
  virtual SealedBody encryptedResponseParts(Bytes body, const std::string& contentType, const HTTPRequest& request,
                                            const ResponseMetadata& metadata) {
    return {encryptedResponseBody(body, contentType, request, metadata), {}, {}};
  }
  // True when sealing settings exist and the request asked for the binary envelope encoding.
  virtual bool usesBinaryEnvelope(const HTTPRequest& request) const = 0;
  // The body and content type that replace an error answer's own.
  virtual std::pair<Bytes, std::string> redactedErrorBody(const HTTPResponse& response, const HTTPRequest& request) = 0;
};

}  // namespace kestrova
