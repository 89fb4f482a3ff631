/*
 * Opens the bodies of "direct-v1" requests and seals the answers to them, under settings resolved
 * for each request from the base configuration and, where there is one, the device registry. Both
 * directions take the same path: parse the transport headers, resolve the settings, compare the
 * identities, build a message context from method, raw target, content type and sequence number,
 * then call the crypto. A request has the phone as sender and this machine as recipient; an answer
 * swaps the two. Beyond the options the sole state is a private key parsed in the constructor,
 * which no method changes afterwards.
 */
#include "agent/server/LanSealedExchange.h"

#include <stdexcept>

#include "core/transport/DirectTransportRequestHeaders.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanJSONResponses.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectTransportBinaryEnvelope.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportCryptoError.h"
#include "core/transport/DirectTransportEnvelopeOpening.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Sha256.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {
namespace {

// Bound into the context of a request body whatever Content-Type header the request itself
// carries; the phone must seal under the same text or the contexts differ.
constexpr std::string_view sealedRequestContentType = "application/octet-stream";
constexpr std::string_view envelopeVersionHeader = "X-Kestrova-Envelope";

// The request's transport identity must be the one the settings were resolved for; checked in the
// order session, sender (the phone), recipient (this machine).
void checkIdentity(const DirectTransportRequestHeaders& headers, const DirectLanEncryptedResponseConfig& settings) {
  // With a registry, encryptedResponseConfig() has already made these comparisons for the record
  // it found. Without one it returns the base settings untested, and then this is the only place
  // where a stranger's identity is turned away.
  if (!(headers.sessionID == settings.sessionID)) {
    throw DirectTransportCryptoError::sessionMismatch(settings.sessionID, headers.sessionID);
  }
  // The settings are named from the answer's side, so their recipient is the phone, which is the
  // sender of the request. The crossed comparison is intended; comparing like-named fields would
  // refuse every proper request.
  if (!(headers.senderDeviceID == settings.recipientDeviceID)) {
    throw DirectTransportCryptoError::senderDeviceMismatch(settings.recipientDeviceID, headers.senderDeviceID);
  }
  if (!(headers.recipientDeviceID == settings.macDeviceID)) {
    throw DirectTransportCryptoError::recipientDeviceMismatch(settings.macDeviceID, headers.recipientDeviceID);
  }
}

// A context needs a method, a target beginning with "/" and a content type; a request that lacks
// them fails here instead of tripping the context's own preconditions.
DirectTransportMessageContext contextFor(const HTTPRequest& request, std::string_view contentType,
                                         std::uint64_t sequenceNumber) {
  if (request.method.empty() || !request.rawPath.starts_with('/') || contentType.empty()) {
    throw std::invalid_argument("a sealed message needs a method, a target beginning with / and a content type");
  }
  // The raw target is bound rather than the parsed path, so the phone must have sealed against
  // exactly the target it sent.
  return DirectTransportMessageContext(request.method, request.rawPath, std::string(contentType), sequenceNumber);
}

HTTPResponse unauthorizedRefusal() { return HTTPResponse::text(401, "Unauthorized", "unauthorized\n"); }

// A null record means the caller keeps no log entry, and the verdict is then simply not noted.
void note(LanRequestLogRecord* record, RequestAuthorization authorization) {
  if (record != nullptr) record->authorization = std::string(requestAuthorizationText(authorization));
}

}  // namespace

LanSealedExchange::LanSealedExchange(Options options) : options_(std::move(options)) {
  KESTROVA_PRECONDITION(options_.authorizer != nullptr, "the sealed exchange needs the authorizer");
  const auto& base = options_.encryptedResponseConfig;
  // Settings may come without a private key. Answers can still be sealed then, since sealing takes
  // the phone's public key; only a sealed request body needs the private one, and requestOpening()
  // throws for it.
  if (base && base->macPrivateKeyRawRepresentation) {
    try {
      baseOpeningKey_ = P256PrivateKey::fromRawRepresentation(*base->macPrivateKeyRawRepresentation);
    } catch (const CryptoError&) {
      // Each request that needs the key reports it, as before.
    }
  }
}

// A set baseOpeningKey_ implies that the base settings and their key bytes exist, because the
// constructor fills it from nothing else; the unchecked dereferences below rest on that.
P256PrivateKey LanSealedExchange::openingKey(const Bytes& macPrivateKeyRawRepresentation) const {
  // Parsing derives the public point: far dearer than the request's own use of the key.
  if (baseOpeningKey_ && macPrivateKeyRawRepresentation == *options_.encryptedResponseConfig->macPrivateKeyRawRepresentation) {
    return *baseOpeningKey_;
  }
  // Reached when the bytes differ from the base ones, or when the base ones failed to parse in the
  // constructor. In the second case they fail again here, and the request gets the agent's own
  // error in place of the crypto library's.
  try {
    return P256PrivateKey::fromRawRepresentation(macPrivateKeyRawRepresentation);
  } catch (const CryptoError&) {
    throw LanFileAPIServerError::invalidDirectTransportPrivateKey();
  }
}

std::optional<DirectLanEncryptedResponseConfig> LanSealedExchange::encryptedResponseConfig(
    const HTTPRequest& request) const {
  const auto& base = options_.encryptedResponseConfig;
  if (!base) return std::nullopt;
  // The base settings go back without a look at the headers, so a caller that acts on them must
  // still run checkIdentity() itself.
  if (!options_.deviceRegistryFile) return base;

  // Parsed outside the try below, so that malformed headers surface as the parser's own error and
  // not as an unknown sender.
  const auto headers = DirectTransportRequestHeaders::parse(request.headers);
  std::optional<DirectDeviceRecord> record;
  try {
    record = DirectDeviceRegistry::load(*options_.deviceRegistryFile).record(headers.senderDeviceID);
  } catch (const std::exception&) {
    // A registry that cannot be read is treated like one that lacks the sender: the request is
    // refused instead of falling back to the base settings.
    record.reset();
  }
  if (!record || record->revokedAt) {
    throw DirectTransportCryptoError::senderDeviceMismatch(base->recipientDeviceID, headers.senderDeviceID);
  }
  // A record may leave out its session or Mac device ID, and the base value then stands in. If the
  // base session is A and the record names B, a request naming A is refused; if the record names
  // none, A is the one that passes.
  const DirectTransportSessionID session = record->transportSessionID.value_or(base->sessionID);
  const DeviceID macDevice = record->macDeviceID.value_or(base->macDeviceID);
  if (!(headers.sessionID == session)) throw DirectTransportCryptoError::sessionMismatch(session, headers.sessionID);
  if (!(headers.recipientDeviceID == macDevice)) {
    throw DirectTransportCryptoError::recipientDeviceMismatch(macDevice, headers.recipientDeviceID);
  }
  // The identity and public keys come from the record, but the private key is always the base one.
  // That is why the single key parsed in the constructor serves every registered phone.
  return DirectLanEncryptedResponseConfig(session, macDevice, record->deviceID, record->publicKey,
                                          record->agreementPublicKey, base->macPrivateKeyRawRepresentation,
                                          base->requiresEncryptedTransport);
}

std::optional<LanSealedExchange::RequestOpening> LanSealedExchange::requestOpening(const HTTPRequest& request) const {
  // Tested before the headers are parsed, so a plain request without transport headers is not
  // failed by the parser.
  if (!requestsDirectTransport(request.headers)) return std::nullopt;
  const auto headers = DirectTransportRequestHeaders::parse(request.headers);
  const auto settings = encryptedResponseConfig(request);
  // No base settings means the body counts as unsealed even though the request asked for
  // "direct-v1"; plaintextRequestBody() then returns the bytes as received.
  if (!settings) return std::nullopt;
  checkIdentity(headers, *settings);

  if (!settings->macPrivateKeyRawRepresentation) throw LanFileAPIServerError::missingDirectTransportPrivateKey();
  // Session, sender, recipient, context: the phone sent this body, so the settings'
  // recipientDeviceID goes into the sender's place.
  return RequestOpening{openingKey(*settings->macPrivateKeyRawRepresentation),
                        {settings->sessionID, settings->recipientDeviceID, settings->macDeviceID,
                         contextFor(request, sealedRequestContentType, headers.sequenceNumber)}};
}

Bytes LanSealedExchange::plaintextRequestBody(const HTTPRequest& request) {
  const auto opening = requestOpening(request);
  if (!opening) return request.body;
  // Request bodies always travel in the JSON form; a binary body fails to decode here.
  const auto envelope = DirectTransportCrypto::decodeEnvelope(request.body, DirectTransportEnvelopeEncoding::json);
  const auto& expected = opening->expected;
  return DirectTransportCrypto::open(envelope, opening->macKey, expected.sessionID, expected.senderDeviceID,
                                     expected.recipientDeviceID, expected.context);
}

namespace {

// A sealed request body opened as it arrives; a body that travels unsealed is handed on as it is.
class SealedBodyOpening final : public AheadBodyReader {
 public:
  // A null opening is a valid state and marks a body that travels unsealed; both methods below
  // test for it.
  explicit SealedBodyOpening(std::unique_ptr<DirectTransportEnvelopeOpening> opening) : opening_(std::move(opening)) {}
  void received(ByteView soFar) override {
    if (opening_) opening_->received(soFar);
  }
  std::optional<Bytes> finish(ByteView whole) override {
    // Nothing was gathered while the bytes arrived, so the whole body is copied out here.
    if (!opening_) return Bytes(whole.begin(), whole.end());
    return opening_->finish(whole);
  }

 private:
  std::unique_ptr<DirectTransportEnvelopeOpening> opening_;
};

}  // namespace

std::unique_ptr<AheadBodyReader> LanSealedExchange::sealedBodyOpening(const HTTPRequest& head) {
  // Identity and key errors are thrown from here, before the body is read, and not from finish().
  auto opening = requestOpening(head);
  // An unsealed body still gets a reader, so a null result never has to stand for "no sealing".
  if (!opening) return std::make_unique<SealedBodyOpening>(nullptr);
  const auto length = head.contentLength();
  // The guard keeps a length of zero or less away from the unsigned cast, where -1 would become
  // the largest std::size_t instead of 0.
  return std::make_unique<SealedBodyOpening>(std::make_unique<DirectTransportEnvelopeOpening>(
      std::move(opening->macKey), std::move(opening->expected), length > 0 ? static_cast<std::size_t>(length) : 0));
}

Bytes LanSealedExchange::encryptedResponseBody(const Bytes& body, const std::string& contentType,
                                               const HTTPRequest& request, const ResponseMetadata& metadata) {
  // Resolved anew for the answer. With a registry, a phone revoked while its request was being
  // served makes this throw, and no answer is sealed to it.
  const auto settings = encryptedResponseConfig(request);
  if (!settings) throw std::runtime_error("encrypted transport required");
  return sealedBody(body, contentType, request, metadata, *settings);
}

LanResponseSealer::SealedBody LanSealedExchange::encryptedResponseParts(Bytes body, const std::string& contentType,
                                                                       const HTTPRequest& request,
                                                                       const ResponseMetadata& metadata) {
  const auto settings = encryptedResponseConfig(request);
  if (!settings) throw std::runtime_error("encrypted transport required");
  const auto encoding = requestedEnvelopeEncoding(request);
  if (encoding != DirectTransportEnvelopeEncoding::binary) {
    // sealedMessage() parses the headers and checks the identity itself, so this branch leaves
    // before the same steps are done below for the binary form.
    return {DirectTransportCrypto::encodeEnvelope(sealedMessage(body, contentType, request, metadata, *settings), encoding),
            {}, {}};
  }
  const auto headers = DirectTransportRequestHeaders::parse(request.headers);
  checkIdentity(headers, *settings);
  // Decided before sealing, because the digest to be signed is collected while the box is being
  // made and is not requested for an unsigned answer.
  const bool signs = signsAnswer(request);
  Sha256 boxHash;
  // Overwrites body with its ciphertext. From here on body must not be read as plaintext, and
  // anything that needs the clear bytes has to come before this call.
  auto sealed = DirectTransportCrypto::sealMessageInPlace(body, settings->sessionID, settings->macDeviceID,
                                                          settings->recipientDeviceID,
                                                          settings->responseEncryptionPublicKey(),
                                                          contextFor(request, contentType, headers.sequenceNumber),
                                                          signs ? &boxHash : nullptr);
  // Must run before encodeHeader() below: signing changes the message, and the header is encoded
  // from it. In the other order the prefix would go out without the signature.
  if (signs) sign(sealed.message, boxHash.finish(), request, headers, metadata);
  // The box is nonce ‖ ciphertext ‖ tag: the nonce ends the prefix, the tag is the suffix.
  Bytes prefix = DirectTransportBinaryEnvelope::encodeHeader(sealed.message, sealed.boxSize);
  prefix.insert(prefix.end(), sealed.nonce.begin(), sealed.nonce.end());
  // Written one after another in this order the parts form the envelope; a writer that reorders
  // them or drops one breaks it. The moved body keeps the large part from being copied.
  return {std::move(prefix), std::move(body), Bytes(sealed.tag.begin(), sealed.tag.end())};
}

// Any other value, say "1" or "3", and a missing header lead to an unsigned answer, not to an
// error. The same holds when the agent has no identity key.
bool LanSealedExchange::signsAnswer(const HTTPRequest& request) const {
  const auto* envelopeVersion = requestHeader(request.headers, envelopeVersionHeader);
  return envelopeVersion != nullptr && *envelopeVersion == "2" && options_.macIdentityKey;
}

// Dereferences the identity key without a test, so it may be called only after signsAnswer() has
// returned true for the same request.
void LanSealedExchange::sign(DirectTransportSealedMessage& message, const Sha256::Digest& boxDigest,
                             const HTTPRequest& request, const DirectTransportRequestHeaders& headers,
                             const ResponseMetadata& metadata) const {
  // Bound to the request exactly as received: a sealed request's sealed bytes, not its plaintext.
  const DirectTransportRequestBinding binding(request.method, request.rawPath, headers.sequenceNumber,
                                              DirectTransportRequestBinding::BodyDigest{request.bodySHA256Hex()},
                                              request.headers, headers.sessionID, headers.senderDeviceID,
                                              headers.recipientDeviceID);
  // The signature covers these values too, so the metadata handed in must match the status,
  // Content-Range and ETag the answer is sent with.
  const DirectTransportResponseMetadata signedMetadata(metadata.status, metadata.contentRange, metadata.etag);
  DirectTransportResponseAuth::sign(message, boxDigest, binding, signedMetadata, *options_.macIdentityKey);
}

DirectTransportSealedMessage LanSealedExchange::sealedMessage(const Bytes& body, const std::string& contentType,
                                                              const HTTPRequest& request,
                                                              const ResponseMetadata& metadata,
                                                              const DirectLanEncryptedResponseConfig& settings) const {
  const auto headers = DirectTransportRequestHeaders::parse(request.headers);
  checkIdentity(headers, settings);
  // The answer reuses the request's method, target and sequence number and adds its own content
  // type. An answer to a GET with sequence number 7 is thus sealed for that GET and for 7, and
  // does not fit another request.
  const auto context = contextFor(request, contentType, headers.sequenceNumber);
  if (!signsAnswer(request)) {
    return DirectTransportCrypto::sealMessage(body, settings.sessionID, settings.macDeviceID, settings.recipientDeviceID,
                                              settings.responseEncryptionPublicKey(), context);
  }
  Sha256 boxHash;
  auto message = DirectTransportCrypto::sealMessage(body, settings.sessionID, settings.macDeviceID,
                                                    settings.recipientDeviceID, settings.responseEncryptionPublicKey(),
                                                    context, &boxHash);
  sign(message, boxHash.finish(), request, headers, metadata);
  return message;
}

// Takes settings the caller has already resolved, so that the registry is not read a second time
// for the same answer.
Bytes LanSealedExchange::sealedBody(const Bytes& body, const std::string& contentType, const HTTPRequest& request,
                                    const ResponseMetadata& metadata,
                                    const DirectLanEncryptedResponseConfig& settings) const {
  return DirectTransportCrypto::encodeEnvelope(sealedMessage(body, contentType, request, metadata, settings),
                                               requestedEnvelopeEncoding(request));
}

DirectTransportEnvelopeEncoding LanSealedExchange::requestedEnvelopeEncoding(const HTTPRequest& request) {
  const auto* value = requestHeader(request.headers, DirectTransportEnvelopeEncoding::requestHeader);
  // A missing header is passed on as nullopt and not as an empty string, which leaves the choice
  // of the default form to forAnswer().
  return DirectTransportEnvelopeEncoding::forAnswer(value != nullptr ? std::optional<std::string_view>(*value)
                                                                     : std::nullopt);
}

bool LanSealedExchange::usesBinaryEnvelope(const HTTPRequest& request) const {
  // Without base settings nothing can be sealed, so the answer is false even when the request asks
  // for the binary form.
  return options_.encryptedResponseConfig.has_value() &&
         requestedEnvelopeEncoding(request) == DirectTransportEnvelopeEncoding::binary;
}

std::pair<Bytes, std::string> LanSealedExchange::redactedErrorBody(const HTTPResponse& response,
                                                                   const HTTPRequest& request) {
  if (response.status == 409) {
    try {
      // Missing settings do not throw here; they fall through to the generic body, as a failed
      // sealing does.
      if (const auto settings = encryptedResponseConfig(request)) {
        const ResponseMetadata metadata{409, response.headerValue("Content-Range"), response.headerValue("ETag")};
        Bytes sealed = sealedBody(response.body, response.contentType, request, metadata, *settings);
        // The outer content type names the envelope's form. The answer's own type is not lost: it
        // was bound into the sealed context one step earlier.
        return {std::move(sealed), std::string(requestedEnvelopeEncoding(request).contentType())};
      }
    } catch (...) {
      // An answer that cannot be sealed leaves with the generic body below.
    }
  }
  // Only the status is carried over, so none of the handler's text reaches the phone in the clear.
  return {genericErrorBody(response.status), "application/json"};
}

// Returns nullopt when the request may go on to its handler. The checks run from cheap to dear:
// headers present, authorizer's verdict, sealing settings, and the method last.
std::optional<HTTPResponse> LanSealedExchange::sealedPairedOnlyRefusal(const HTTPRequest& request,
                                                                       LanRequestLogRecord* record) {
  try {
    // A bearer token is not considered here: without a registry, "direct-v1" and the paired auth
    // header the request is refused before the authorizer is asked.
    if (!options_.deviceRegistryFile || !requestsDirectTransport(request.headers) ||
        requestHeader(request.headers, DirectPairedRequestAuth::authHeader) == nullptr) {
      note(record, RequestAuthorization::unauthorized);
      return unauthorizedRefusal();
    }
    const auto outcome = options_.authorizer->registryPairedRequestAuthorization(request, *options_.deviceRegistryFile);
    note(record, outcome);
    if (outcome == RequestAuthorization::unauthorized) return unauthorizedRefusal();
    if (outcome == RequestAuthorization::replayed) return HTTPResponse::text(401, "Unauthorized", "replayed request\n");
    // A valid signature is not enough. The answer must also be sealable to this sender, so missing
    // settings refuse here and an identity mismatch throws into the handlers below.
    if (!encryptedResponseConfig(request)) return unauthorizedRefusal();
  } catch (const LanFileAPIServerError& error) {
    // The agent's own failure is no verdict on the sender: the engine answers it.
    if (error.errorCase() == LanFileAPIServerError::Case::deviceRegistryUnavailable) throw;
    return unauthorizedRefusal();
  } catch (...) {
    // Whatever else fails, malformed transport headers included, counts as a refusal, so an error
    // never lets a request through.
    return unauthorizedRefusal();
  }
  // Tested after authorization, so a stranger's POST gets 401 and only an accepted phone learns
  // from a 405 that the method is wrong.
  if (request.method == "GET") return std::nullopt;
  return HTTPResponse::text(405, "Method Not Allowed", "");
}

bool LanSealedExchange::bearerTokenAccepted(const HTTPRequest& request) const {
  return options_.authorizer->bearerTokenAccepted(request);
}

RequestAuthorization LanSealedExchange::registryPairedRequestAuthorization(const HTTPRequest& request) {
  // Without a registry no phone can be paired, so the authorizer is not asked.
  if (!options_.deviceRegistryFile) return RequestAuthorization::unauthorized;
  return options_.authorizer->registryPairedRequestAuthorization(request, *options_.deviceRegistryFile);
}

}  // namespace kestrova
