/*
 * Turns one V3 call into one sealed and signed POST and opens the answer against that same
 * request. The path and the sequence number run through the whole exchange: they go into the
 * sealing context, the signature, the request binding and the context for opening the answer. All
 * of these have to agree, so both values are fixed before anything is sealed.
 */
#pragma once
// A V3 transport for tests against the agent's own executable: each request is sealed for the
// agent, signed as a paired request with envelope 2, posted over the pinned HTTPS listener of the
// endpoint configuration, and its answer opened only when the agent signed it. No route planning,
// no retries: one endpoint, one attempt.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/lan/DirectLanEndpointConfig.h"
#include "core/lan/DirectLanSnapshotDownloader.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportEnvelope.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Transport.h"
#include "core/v3client/V3TransportError.h"
#include "platform/time/Clock.h"

namespace kestrova::v3clienttest {

// Calls share only the endpoint, the loader and an atomic counter; all other state of an exchange
// is local to it.
class SealedAgentV3Transport final : public V3Transport {
 public:
  // `endpoint` must carry the encrypted transport with the agent's identity key pinned.
  explicit SealedAgentV3Transport(DirectLanEndpointConfig endpoint)
      : endpoint_(std::move(endpoint)), loader_(DirectLanSnapshotDownloader::standardDataLoader(endpoint_)) {
    // exchange dereferences the encrypted transport and its public key without checking again, so
    // an endpoint lacking either is refused here. The order matters: the optional is tested before
    // its members are read.
    if (!endpoint_.encryptedTransport || !endpoint_.encryptedTransport->macPublicKeyRawRepresentation ||
        !endpoint_.encryptedTransport->requiresSignedResponses()) {
      throw std::invalid_argument("the endpoint does not seal requests or pin the agent's identity");
    }
  }

  // Throws V3TransportError::httpStatus for any answer other than 200, and the loader's URLError.
  Bytes exchange(V3Route route, ByteView requestBody, std::stop_token stop) override {
    const auto& keys = *endpoint_.encryptedTransport;
    // Takes 1 for the first call, 2 for the second and so on. The number is used up even if the
    // exchange fails, so a later call never repeats it.
    const std::uint64_t sequence = nextSequence_++;
    const std::string path = std::string(V3Protocol::pathPrefix) + std::string(rawValue(route));
    // The context names the type of the plain body, while the Content-Type header set below names
    // the envelope around it.
    const Bytes sealed = DirectTransportCrypto::seal(
        Bytes(requestBody.begin(), requestBody.end()), keys.sessionID, keys.clientDeviceID, keys.macDeviceID,
        *keys.macPublicKeyRawRepresentation,
        DirectTransportMessageContext("POST", path, "application/octet-stream", sequence));

    DirectTransportOutgoingRequest outgoing;
    outgoing.httpMethod = "POST";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, keys.sessionID.rawValue());
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, keys.clientDeviceID.rawValue());
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, keys.macDeviceID.rawValue());
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    outgoing.setValue("Content-Type", std::string(DirectTransportHTTP::envelopeContentType));
    outgoing.setValue(DirectTransportEnvelope::versionHeader, std::string(DirectTransportEnvelope::version2HeaderValue));
    // Signs the sealed bytes that are actually posted, not the plain body. It works on outgoing,
    // so it has to run before the header fields are copied into the request.
    DirectPairedRequestAuth::sign(outgoing, "POST", path, sealed, keys.clientDeviceID,
                                  keys.clientPrivateKeyRawRepresentation, sequence, SystemClock::shared().now());

    DirectLanURLRequest request;
    // All trailing slashes are dropped before the path is added. A path within the base URL
    // becomes part of the request URL but not of the signed path.
    std::string base = endpoint_.baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    request.url = base + path;
    request.httpMethod = "POST";
    request.httpBody = sealed;
    request.timeoutInterval = 60;
    request.stopToken = std::move(stop);
    for (const auto& [name, value] : outgoing.headerFields()) request.setValue(name, value);
    const DirectLanLoadedResponse loaded = loader_(request);
    const int status = loaded.response.statusCode;
    // The status is tested before the body is touched, so the body of any other answer is neither
    // opened nor returned.
    if (status != 200) throw V3TransportError::httpStatus(status);
    // Built from the same headers, path, number and sealed bytes that were sent, so the answer is
    // checked against this request and not just any request of the session.
    const DirectTransportRequestBinding binding(outgoing, path, sequence, sealed, keys);
    return DirectTransportResponseAuth::openResponse(
        loaded.body, DirectTransportResponseMetadata(status, std::nullopt, std::nullopt), binding,
        DirectTransportMessageContext("POST", path, "application/json", sequence), keys,
        DirectTransportEnvelopeEncoding::json);
  }

 private:
  // Must stay declared before loader_, which is built from it; members are initialised in the
  // order of declaration.
  DirectLanEndpointConfig endpoint_;
  DirectLanDataLoader loader_;
  // Counts per object and is not stored anywhere, so a new transport starts again at 1.
  std::atomic<std::uint64_t> nextSequence_{1};
};

}  // namespace kestrova::v3clienttest
