#include "agent/server/LanRequestAuthorizer.h"

#include <new>

#include "agent/server/LanFileAPIServerError.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectDeviceRegistryError.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/Sha256.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {
namespace {

bool hasHeader(const HTTPRequest& request, std::string_view name) { return requestHeader(request.headers, name) != nullptr; }

std::optional<DirectTransportRequestHeaders> parsedTransportHeaders(const HTTPRequest& request) {
  try {
    return DirectTransportRequestHeaders::parse(request.headers);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The record that may sign for the device named by "X-Kestrova-Auth-Device-ID": present, known and
// not revoked. A missing file holds no device, and a damaged one (or one of a newer schema) no
// usable device: the sender is unknown. A file that cannot be read, or no memory to read it, is
// the agent's own failure, which says nothing of the sender: LanFileAPIServerError
// deviceRegistryUnavailable.
std::optional<DirectDeviceRecord> unrevokedSigningRecord(const HTTPRequest& request,
                                                         const std::filesystem::path& registryFile) {
  const auto* deviceID = requestHeader(request.headers, DirectPairedRequestAuth::deviceIDHeader);
  if (deviceID == nullptr) return std::nullopt;
  try {
    auto record = DirectDeviceRegistry::load(registryFile).record(std::string_view(*deviceID));
    if (!record || record->revokedAt) return std::nullopt;
    return record;
  } catch (const DirectDeviceRegistryError& error) {
    if (error.errorCase() == DirectDeviceRegistryError::Case::readFailed) {
      throw LanFileAPIServerError::deviceRegistryUnavailable(error.what());
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    throw LanFileAPIServerError::deviceRegistryUnavailable("out of memory");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

LanRequestAuthorizer::LanRequestAuthorizer(Options options) : options_(std::move(options)) {
  KESTROVA_PRECONDITION(options_.replayGuard != nullptr, "the authorizer needs a replay guard");
}

bool LanRequestAuthorizer::bearerTokenAccepted(const HTTPRequest& request) const {
  if (options_.token.empty()) return false;
  const auto* authorization = requestHeader(request.headers, "Authorization");
  const std::string presented = authorization != nullptr ? *authorization : std::string();
  const std::string expected = "Bearer " + options_.token;
  // Both texts are hashed first, so the comparison takes the same time wherever they differ.
  const bool matches = Hmac::constantTimeEqual(Sha256::hash(presented), Sha256::hash(expected));
  if (!matches) return false;
  const LanRequestChannel channel = options_.channel ? options_.channel(request)
                                                    : LanRequestChannel{request.arrivedOverTLS, request.peerIsLoopback};
  return channel.secureTransport || channel.peerIsLoopback;
}

RequestAuthorization LanRequestAuthorizer::authorization(const HTTPRequest& request) {
  const auto& config = options_.encryptedResponseConfig;
  const bool direct = requestsDirectTransport(request.headers);
  if (config && config->requiresEncryptedTransport && !direct) return RequestAuthorization::unauthorized;
  if (direct && !parsedTransportHeaders(request)) return RequestAuthorization::unauthorized;
  const bool claimsSignature = hasHeader(request, DirectPairedRequestAuth::authHeader);
  if (claimsSignature && !direct) return RequestAuthorization::unauthorized;

  if (!options_.deviceRegistryFile) {
    if (!config) return bearerTokenAccepted(request) ? RequestAuthorization::ok : RequestAuthorization::unauthorized;
    if (!config->requiresEncryptedTransport && bearerTokenAccepted(request)) return RequestAuthorization::ok;
    return pairedRequestAuthorization(request, *config);
  }
  if (options_.allowsBearerWithDeviceRegistry && !claimsSignature && bearerTokenAccepted(request)) {
    return RequestAuthorization::ok;
  }
  return registryPairedRequestAuthorization(request, *options_.deviceRegistryFile);
}

RequestAuthorization LanRequestAuthorizer::pairedRequestAuthorization(const HTTPRequest& request,
                                                                      const DirectLanEncryptedResponseConfig& config) {
  if (hasHeader(request, DirectPairedRequestAuth::authHeader)) {
    const auto headers = parsedTransportHeaders(request);
    if (!headers || !(headers->senderDeviceID == config.recipientDeviceID)) return RequestAuthorization::unauthorized;
  }
  return verifiedSignature(request, config.recipientDeviceID, config.recipientPublicKeyRawRepresentation);
}

RequestAuthorization LanRequestAuthorizer::registryPairedRequestAuthorization(
    const HTTPRequest& request, const std::filesystem::path& registryFile) {
  const auto record = unrevokedSigningRecord(request, registryFile);
  if (!record) return RequestAuthorization::unauthorized;
  // The registry road always needs the transport headers, and the signer must be their sender.
  const auto headers = parsedTransportHeaders(request);
  if (!headers || !(headers->senderDeviceID == record->deviceID)) return RequestAuthorization::unauthorized;
  const auto decision = verifiedSignature(request, record->deviceID, record->publicKey);
  // A phone that signs with the session its pairing answer named holds that answer, whatever
  // became of the answer's own confirmation: its pairing is complete.
  if (decision == RequestAuthorization::ok && record->pendingUntil && record->transportSessionID == headers->sessionID) {
    try {
      DirectDeviceRegistry::confirmStoredPairing(registryFile, record->deviceID, headers->sessionID);
    } catch (const std::exception&) {
      // The record stays pending; the phone's next signed request confirms it.
    }
  }
  return decision;
}

RequestAuthorization LanRequestAuthorizer::verifiedSignature(const HTTPRequest& request, const DeviceID& deviceID,
                                                             const Bytes& publicKey) {
  const Date now = options_.clock->now();
  const std::string& bodyHash = request.bodySHA256Hex();
  try {
    std::optional<DirectPairedRequestAuth::VerifiedRequest> verified;
    auto& memo = request.headSignatureMemo;
    if (memo && memo->bodySHA256Hex == bodyHash && memo->deviceID == deviceID.rawValue() &&
        memo->publicKey == publicKey) {
      // The head's own check verified this very text: the declared hash is the body's, and the
      // nonce it claimed is this request's own.
      if (memo->nonceClaim && *memo->nonceClaim) {
        // Verified with its body: the request runs now, and its nonce is spent for good.
        memo->nonceClaim->keep();
        memo->nonceClaim.reset();
        return RequestAuthorization::ok;
      }
      verified = DirectPairedRequestAuth::VerifiedRequest{memo->canonical, memo->timestampSeconds, memo->sequenceNumber};
    } else {
      verified = DirectPairedRequestAuth::verifiedCanonicalRequest(request.method, request.rawPath, bodyHash,
                                                                   request.headers, deviceID, publicKey,
                                                                   allowedClockSkewSeconds, now);
    }
    if (!verified) return RequestAuthorization::unauthorized;
    const auto digest = Sha256::hash(verified->canonical);
    const bool registered = options_.replayGuard->registerNonce(deviceID, verified->timestampSeconds,
                                                                verified->sequenceNumber, digest, replayWindowSeconds, now);
    return registered ? RequestAuthorization::ok : RequestAuthorization::replayed;
  } catch (const DirectPairedRequestAuthError& error) {
    return error.errorCase() == DirectPairedRequestAuthError::Case::replayedRequest ? RequestAuthorization::replayed
                                                                                    : RequestAuthorization::unauthorized;
  } catch (const std::bad_alloc&) {
    throw LanFileAPIServerError::deviceRegistryUnavailable("out of memory");
  } catch (const std::exception&) {
    return RequestAuthorization::unauthorized;
  }
}

bool LanRequestAuthorizer::preBodyAuthorization(const HTTPRequest& request) {
  if (!hasHeader(request, DirectPairedRequestAuth::authHeader)) {
    // Only the bearer roads of the full decision can pass without a signature, and they read no body.
    if (!hasHeader(request, "Authorization")) return false;
    return authorization(request) == RequestAuthorization::ok;
  }
  if (!requestsDirectTransport(request.headers)) return false;
  const auto headers = parsedTransportHeaders(request);
  if (!headers) return false;

  const auto& config = options_.encryptedResponseConfig;
  if (!options_.deviceRegistryFile && (!config || !config->requiresEncryptedTransport) && bearerTokenAccepted(request)) {
    return true;
  }

  std::optional<DeviceID> expectedDevice;
  Bytes publicKey;
  if (!options_.deviceRegistryFile) {
    if (!config) return false;
    expectedDevice = config->recipientDeviceID;
    publicKey = config->recipientPublicKeyRawRepresentation;
  } else {
    const auto record = unrevokedSigningRecord(request, *options_.deviceRegistryFile);
    if (!record) return false;
    expectedDevice = record->deviceID;
    publicKey = record->publicKey;
  }
  if (!(headers->senderDeviceID == *expectedDevice)) return false;

  const auto* declaredHash = requestHeader(request.headers, DirectPairedRequestAuth::bodySHA256Header);
  if (declaredHash == nullptr || declaredHash->size() != 64) return false;
  const Date now = options_.clock->now();
  try {
    const auto verified = DirectPairedRequestAuth::verifiedCanonicalRequest(
        request.method, request.rawPath, *declaredHash, request.headers, *expectedDevice, publicKey,
        allowedClockSkewSeconds, now);
    if (!verified) return false;
    // The nonce is claimed here, not once the body is in: a copy of this head, sent while its own
    // body is still arriving, is a replay too, refused unread, so it never holds a slot or a buffer.
    // The claim is kept only once the body is verified; a request that ends before gives it back.
    auto claim = options_.replayGuard->claimNonce(*expectedDevice, verified->timestampSeconds,
                                                  verified->sequenceNumber, Sha256::hash(verified->canonical),
                                                  replayWindowSeconds, now);
    if (!claim) {
      request.headReplayed = true;
      return false;
    }
    request.headSignatureMemo = HTTPRequest::HeadSignatureMemo{
        *declaredHash,         expectedDevice->rawValue(),       std::move(publicKey),
        verified->canonical,   verified->timestampSeconds,       verified->sequenceNumber,
        std::make_shared<DirectPairedRequestReplayGuard::Claim>(std::move(claim))};
    return true;
  } catch (const std::bad_alloc&) {
    throw LanFileAPIServerError::deviceRegistryUnavailable("out of memory");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrova
