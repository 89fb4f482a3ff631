/*
 * Turns a file change into one HTTP request to the Mac, straight or through a relay, and the
 * answer into a result or an error. The public methods here build a route and a body and go
 * through performJSONMutation: readyMutation numbers, seals and signs the request that makeRequest
 * addressed, sendMutation passes it to the upload loader and sorts the answer by status, and the
 * JSON is then decoded. The order inside readyMutation matters, since the sealed body depends on
 * the sequence number, and the signature on the body as sent and the headers.
 */
#include "phone/lan/DirectLanMutationClient.h"

#include <span>
#include <vector>

#include "core/files/DirectLanConflictResult.h"
#include "core/relay/DirectRelayURLPath.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportEnvelope.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportJsonEnvelopeWriter.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/net/URLComponents.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace {

constexpr std::string_view apiRoot = "kestrova/v1";
constexpr std::string_view relayV1Root = "kestrova-relay/v1/tunnels";
constexpr std::string_view octetStream = "application/octet-stream";

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  // A negative result marks a character that is no hex digit, since 0 is the value of the digit
  // "0".
  return -1;
}

// The decoded path of a URL, as errors name it; a "%" not followed by two hex digits stays.
std::string decodedURLPath(const std::string& url) {
  const auto components = URLComponents::parse(url);
  // A URL that does not parse gives an empty path, so building an error message never fails on it.
  const std::string encoded = components ? components->percentEncodedPath : std::string();
  std::string decoded;
  for (std::size_t index = 0; index < encoded.size(); ++index) {
    // "a%2Fb" becomes "a/b": "2" and "F" give 2 * 16 + 15 = 47, the code of "/". In "50%" or "5%2"
    // two more characters do not follow, so the "%" is copied as it is.
    if (encoded[index] == '%' && index + 2 < encoded.size() && hexValue(encoded[index + 1]) >= 0 &&
        hexValue(encoded[index + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(encoded[index + 1]) * 16 + hexValue(encoded[index + 2]));
      index += 2;
    } else {
      decoded += encoded[index];
    }
  }
  return decoded;
}

// The envelope test is deliberately exact: the first non-empty piece before any ";" must be the
// envelope media type as written, without trimming or case folding.
bool isEnvelope(const DirectLanHTTPResponse& response) {
  // A missing header is treated like an empty one: the loop finds no piece in it and the answer
  // counts as no envelope.
  const std::string contentType = response.value("Content-Type").value_or("");
  std::size_t start = 0;
  while (start <= contentType.size()) {
    // Without another ";" the piece runs to the end of the text. For ";a" the first pass finds an
    // empty piece at 0 and moves start to 1; the second compares "a".
    const std::size_t end = std::min(contentType.find(';', start), contentType.size());
    if (end > start) return std::string_view(contentType).substr(start, end - start) == DirectTransportHTTP::envelopeContentType;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Fills in a default for each empty loader, clock and sequence store, so the other methods call
// them without checking. The body reads config_, because the config parameter has already been
// moved from.
DirectLanMutationClient::DirectLanMutationClient(DirectLanEndpointConfig config,
                                                 std::optional<std::filesystem::path> uploadStateDirectory,
                                                 std::shared_ptr<DirectPairedRequestSequencing> sequenceStore,
                                                 DirectLanUploadLoader uploadLoader, std::function<Date()> now)
    : config_(std::move(config)),
      uploadStateDirectory_(std::move(uploadStateDirectory)),
      sequenceStore_(std::move(sequenceStore)),
      uploadLoader_(std::move(uploadLoader)),
      now_(std::move(now)) {
  if (!uploadLoader_) {
    // Through the relay the TLS peer is the relay service, never the Mac: its certificate is
    // judged the system's way, and the Mac's pin plays no part.
    DirectLanServerTrustPolicy policy;
    if (!config_.relayTransport) policy = config_.serverTrustPolicy;
    uploadLoader_ = DirectLanUploadLoaders::defaultUploadLoader(policy);
  }
  if (!now_) now_ = [] { return SystemClock::shared().now(); };
  if (!sequenceStore_) {
    // The process-wide store lives for the whole process: shared without ownership.
    sequenceStore_ = std::shared_ptr<DirectPairedRequestSequencing>(std::shared_ptr<void>(),
                                                                    &DirectPairedRequestSequenceStore::shared());
  }
}

// The ":" is let through in addition to the characters a segment may hold anyway, so "a/b:c"
// becomes "a%2Fb:c".
std::string DirectLanMutationClient::encodedPathSegment(std::string_view text) {
  return URLComponents::percentEncoded(text, ":");
}

// Builds the address and the headers that do not depend on sealing or signing. The origin path is
// worked out the same way on both routes, because the signature and the sealing context use it;
// only the URL differs through the relay.
DirectLanMutationClient::PreparedRequest DirectLanMutationClient::makeRequest(
    std::string_view path, std::string_view method, const std::optional<std::string>& baseContentHash) const {
  auto components = URLComponents::parse(config_.baseURL);
  // Text without a scheme or host can still parse, as a relative reference does, but no request
  // can be addressed with it.
  if (!components || components->scheme.empty() || !components->host) {
    throw DirectLanMutationClientError::invalidBaseURL(config_.baseURL);
  }
  PreparedRequest prepared;
  // Outer slashes are trimmed from the parts before joining, so none is doubled: the base path
  // "/base/" and the route "items/7" give "/base/kestrova/v1/items/7".
  prepared.originPath = DirectRelayURLPath::joined({DirectRelayURLPath::trimmedSlashes(components->percentEncodedPath),
                                                    apiRoot, DirectRelayURLPath::trimmedSlashes(path)});

  std::optional<std::string> url;
  const auto& relay = config_.relayTransport;
  if (!relay) {
    // Only the path is replaced; the scheme, host and port stay those of the configured base URL.
    components->percentEncodedPath = prepared.originPath;
    url = components->string();
  } else {
    auto relayComponents = URLComponents::parse(relay->relayBaseURL);
    // Checked before the choice below, so a bad relay base URL is refused whichever relay address
    // form would be used.
    if (!relayComponents || relayComponents->scheme.empty() || !relayComponents->host) {
      throw DirectLanMutationClientError::invalidBaseURL(relay->relayBaseURL);
    }
    // The relay configuration decides the form: when it yields v2 components they are used as they
    // are, otherwise the v1 tunnel path is built here.
    if (auto v2 = relay->relayV2URLComponents(prepared.originPath, std::nullopt)) {
      url = v2->string();
    } else {
      const std::string tunnel = encodedPathSegment(relay->tunnelID);
      // With the relay path "/r", the tunnel "t1" and the origin path "/base/kestrova/v1/items/7"
      // this gives "/r/kestrova-relay/v1/tunnels/t1/base/kestrova/v1/items/7".
      relayComponents->percentEncodedPath =
          DirectRelayURLPath::joined({DirectRelayURLPath::trimmedSlashes(relayComponents->percentEncodedPath),
                                      relayV1Root, tunnel, DirectRelayURLPath::trimmedSlashes(prepared.originPath)});
      url = relayComponents->string();
    }
  }
  if (!url) throw DirectLanMutationClientError::invalidBaseURL(config_.baseURL);

  DirectLanURLRequest& request = prepared.urlRequest;
  request.url = *url;
  request.httpMethod = std::string(method);
  request.timeoutInterval = requestTimeout;
  // The endpoint's bearer token goes out on the direct route only. Through the relay it is left
  // off, and the relay's own access token is set below when there is one.
  if (!relay && !config_.bearerToken.empty()) request.setValue("Authorization", "Bearer " + config_.bearerToken);
  if (baseContentHash && !baseContentHash->empty()) request.setValue(baseContentHashHeader, *baseContentHash);
  if (relay) {
    request.setValue(DirectRelayEndpointConfig::tunnelIDHeader, relay->tunnelID);
    request.setValue(DirectRelayEndpointConfig::targetDeviceIDHeader, relay->targetDeviceID.rawValue());
    request.setValue(DirectRelayEndpointConfig::modeHeader, std::string(DirectRelayEndpointConfig::modeHeaderValue));
    // The same string that is signed later, since the URL's own path is the relay's on this route.
    request.setValue(DirectRelayEndpointConfig::originPathHeader, prepared.originPath);
    if (relay->relayAccessToken && !relay->relayAccessToken->empty()) {
      request.setValue(DirectRelayEndpointConfig::authorizationHeader, "Bearer " + *relay->relayAccessToken);
    }
  }
  // The transfer policy's expensive and constrained permissions have no counterpart in the Linux
  // network stack; every request may use any path.
  return prepared;
}

// Works in a fixed order: number, address, body, headers, signature. Each step uses what the ones
// before it produced, so a header or body changed after the signing would no longer match what was
// signed.
DirectLanMutationClient::ReadyMutation DirectLanMutationClient::readyMutation(
    std::string_view path, std::string_view method, const Bytes& body, const std::optional<std::string>& baseContentHash,
    const std::map<std::string, std::string>& extraHeaders, std::uint64_t sequenceNumber, Date signedAt,
    Bytes* sealedBodyBuffer, std::optional<BodyInBuffer> bodyInBuffer) const {
  const auto& encrypted = config_.encryptedTransport;
  ReadyMutation ready;
  // Drawn before anything can fail, so concurrent calls never share a number; a failed call does
  // not give its number back.
  ready.sequence = sequenceNumber;
  // On an encrypted endpoint the store's number replaces the caller's. On a plain one the caller's
  // is kept, but no header carries it.
  if (encrypted) ready.sequence = sequenceStore_->nextSequenceNumber(encrypted->clientDeviceID);
  const std::uint64_t sequence = ready.sequence;
  ready.prepared = makeRequest(path, method, baseContentHash);
  ready.baseContentHash = baseContentHash;
  DirectLanURLRequest& request = ready.prepared.urlRequest;
  const std::string& originPath = ready.prepared.originPath;
  // The sealing and opening contexts use this form, while the request itself keeps the method as
  // it was passed.
  ready.upperMethod = uppercasedMethod(std::string(method));

  // A GET carries nothing, and is never sealed: its signature covers the empty body. A plain body
  // is sent as the caller holds it, not copied.
  static const Bytes noBody;
  // sentBody only points to the bytes and leaves this call inside the result, so the empty body is
  // static. A caller's body or buffer must likewise stay alive and unchanged until the request has
  // been sent.
  ready.sentBody = &noBody;
  // Compares the method as passed, case included, so a caller has to write "GET" in capitals.
  if (method != "GET") {
    if (!encrypted) {
      ready.sentBody = &body;
    } else {
      // Sealing needs the Mac's public key, so a pairing without one fails here for a request with
      // a body, before anything is sent. A GET does not reach this test.
      if (!encrypted->macPublicKeyRawRepresentation) {
        throw DirectLanMutationClientError::missingMacPublicKeyForEncryptedUpload();
      }
      // The JSON form written straight into the buffer, as DirectTransportCrypto::seal would give it.
      ready.sentBody = sealedBodyBuffer;
      Bytes& envelope = sealedBodyBuffer != nullptr ? *sealedBodyBuffer : ready.sealedBody;
      // Names the type of the content inside the envelope; the Content-Type header set further
      // down names the envelope itself.
      const DirectTransportMessageContext context(ready.upperMethod, originPath, std::string(octetStream), sequence);
      if (bodyInBuffer) {
        // No second buffer of the body's size: the box is nonce ‖ the body's own bytes ‖ tag, and
        // its text is written over those bytes as they are read.
        const auto sealed = DirectTransportCrypto::sealMessageInPlace(
            std::span(envelope).subspan(bodyInBuffer->offset, bodyInBuffer->size), encrypted->sessionID,
            encrypted->clientDeviceID, encrypted->macDeviceID, *encrypted->macPublicKeyRawRepresentation, context);
        DirectTransportJsonEnvelopeWriter::writeOverCiphertext(sealed.message, sealed.nonce, sealed.tag,
                                                               bodyInBuffer->offset, bodyInBuffer->size, envelope);
      } else {
        DirectTransportJsonEnvelopeWriter::write(
            DirectTransportCrypto::sealMessage(body, encrypted->sessionID, encrypted->clientDeviceID,
                                               encrypted->macDeviceID, *encrypted->macPublicKeyRawRepresentation, context),
            envelope);
      }
    }
  }
  // Read only after the sealing, so the signature covers the envelope that travels and not the
  // plain content.
  const Bytes& bodyAsSent = ready.bodyAsSent();

  if (encrypted) {
    request.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    request.setValue(DirectTransportHTTP::sessionIDHeader, encrypted->sessionID.rawValue());
    request.setValue(DirectTransportHTTP::senderDeviceIDHeader, encrypted->clientDeviceID.rawValue());
    request.setValue(DirectTransportHTTP::recipientDeviceIDHeader, encrypted->macDeviceID.rawValue());
    request.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    // Set on a GET too, although its body is empty.
    request.setValue("Content-Type", std::string(DirectTransportHTTP::envelopeContentType));
    if (encrypted->requiresSignedResponses()) {
      request.setValue(DirectTransportEnvelope::versionHeader, std::string(DirectTransportEnvelope::version2HeaderValue));
    }
  } else {
    request.setValue("Content-Type", std::string(octetStream));
  }
  // Added before the headers are copied for signing, so on an encrypted endpoint they are part of
  // what sign() is given.
  for (const auto& [name, value] : extraHeaders) request.setValue(name, value);

  // The signature and the answer's binding both read the request as finally sent.
  DirectTransportOutgoingRequest& outgoing = ready.outgoing;
  outgoing.httpMethod = request.httpMethod;
  if (encrypted) {
    // Headers go over to the outgoing request before signing and come back afterwards with those
    // that sign() added. The outgoing copy is kept, because sendMutation binds the answer to it.
    for (const auto& [name, value] : request.headers) outgoing.setValue(name, value);
    DirectPairedRequestAuth::sign(outgoing, method, originPath, bodyAsSent, encrypted->clientDeviceID,
                                  encrypted->clientPrivateKeyRawRepresentation, sequence, signedAt);
    for (const auto& [name, value] : outgoing.headerFields()) request.setValue(name, value);
  }
  return ready;
}

// Returns data for a 2xx status only; a 409, a relay's 429 and the remaining statuses each end in
// their own error. Errors thrown by the loader pass through unchanged.
Bytes DirectLanMutationClient::sendMutation(ReadyMutation& ready) const {
  const auto& encrypted = config_.encryptedTransport;
  const DirectLanURLRequest& request = ready.prepared.urlRequest;
  const std::string& originPath = ready.prepared.originPath;
  const DirectTransportOutgoingRequest& outgoing = ready.outgoing;
  const std::string& upperMethod = ready.upperMethod;
  const std::uint64_t sequence = ready.sequence;
  const std::optional<std::string>& baseContentHash = ready.baseContentHash;

  DirectLanLoadedResponse loaded = uploadLoader_(request, ready.bodyAsSent());
  const int status = loaded.response.statusCode;
  // Taken from the URL really requested, so through the relay an error names the relay's path and
  // not the origin path.
  const std::string sentPath = decodedURLPath(request.url);

  // Called only where encrypted is known to be set, as it dereferences it. The answer is opened
  // against this request's own path, sequence number and body hash, together with the status,
  // Content-Range and ETag it came with.
  const auto open = [&]() -> Bytes {
    // The body's hash as the signature took it: the same bytes, read once.
    const DirectTransportRequestBinding binding(
        outgoing, originPath, sequence,
        DirectTransportRequestBinding::BodyDigest{outgoing.value(DirectPairedRequestAuth::bodySHA256Header).value()},
        *encrypted);
    // Only a DirectPairedRequestAuthError is translated, into the private key error. Other
    // failures leave this function as they are.
    try {
      return DirectTransportResponseAuth::openResponse(
          loaded.body,
          DirectTransportResponseMetadata(status, loaded.response.value("Content-Range"), loaded.response.value("ETag")),
          binding, DirectTransportMessageContext(upperMethod, originPath, "application/json", sequence),
          *encrypted, DirectTransportEnvelopeEncoding::json);
    } catch (const DirectPairedRequestAuthError&) {
      throw DirectLanMutationClientError::invalidEncryptedTransportPrivateKey();
    }
  };

  if (status >= 200 && status <= 299) {
    // A member of a local object is not moved by a plain return, so the explicit move saves
    // copying the body.
    if (!encrypted) return std::move(loaded.body);
    // On an encrypted pairing a success must come in an envelope; a plain 2xx answer is an error
    // and its content is not returned.
    if (!isEnvelope(loaded.response)) throw DirectLanMutationClientError::missingEncryptedTransportEnvelope(sentPath);
    return open();
  }
  if (status == 409) {
    // Copied so that loaded.body stays whole for open(), and so that there is still something to
    // decode when opening fails.
    Bytes data = loaded.body;
    if (encrypted && isEnvelope(loaded.response)) {
      try {
        data = open();
      } catch (const std::exception&) {
        // A conflict stays a conflict; what it says is only detail.
      }
    }
    // Stays empty when the body is not a readable conflict, and the error below then carries only
    // the path and the base hash this request was sent with.
    std::optional<DirectLanConflictResult> conflict;
    try {
      conflict = Json::decode<DirectLanConflictResult>(viewOf(data), JsonFormat{});
    } catch (const std::exception&) {
    }
    if (!conflict) throw DirectLanMutationClientError::conflict(sentPath, std::nullopt, baseContentHash, std::nullopt);
    // The Mac's base hash wins over the request's. If the request was based on "A" and the answer
    // names only the current hash "B", the error carries base "A" and current "B".
    throw DirectLanMutationClientError::conflict(sentPath, conflict->itemID,
                                                 conflict->baseContentHash ? conflict->baseContentHash : baseContentHash,
                                                 conflict->currentContentHash);
  }
  // On the direct route a 429 has no quota meaning and falls through to the plain status error.
  if (status == 429 && config_.relayTransport) {
    throw DirectLanMutationClientError::relayQuotaExceeded(
        sentPath, loaded.response.integerHeaderValue(DirectRelayEndpointConfig::relayedBytesHeader),
        loaded.response.integerHeaderValue(DirectRelayEndpointConfig::byteLimitHeader));
  }
  // Takes every other status, such as 404 or 500, without opening or reading the body.
  throw DirectLanMutationClientError::invalidHTTPStatus(status, sentPath);
}

DirectLanFileMutationResult DirectLanMutationClient::replaceFileContent(
    const ItemID& itemID, const Bytes& contents, const std::optional<std::string>& baseContentHash) const {
  // The base hash goes along as a header, so the Mac can tell which version the new contents were
  // made from.
  return performJSONMutation<DirectLanFileMutationResult>("files/" + encodedPathSegment(itemID.rawValue()) + "/content",
                                                          "PUT", contents, baseContentHash);
}

DirectLanCreatedItemResult DirectLanMutationClient::createFileContent(const ItemID& parentID, const std::string& name,
                                                                      const Bytes& contents) const {
  // No base hash is passed. The name travels in the path, where a "/" in it is encoded and stays
  // within its segment.
  return performJSONMutation<DirectLanCreatedItemResult>(
      "items/" + encodedPathSegment(parentID.rawValue()) + "/children/" + encodedPathSegment(name) + "/content", "POST",
      contents);
}

DirectLanCreatedItemResult DirectLanMutationClient::createFolder(const ItemID& parentID, const std::string& name) const {
  // The body is empty, yet a POST is still sealed on an encrypted pairing. The temporary lives
  // until the whole call has returned, so the pointer kept to it stays valid while sending.
  return performJSONMutation<DirectLanCreatedItemResult>(
      "items/" + encodedPathSegment(parentID.rawValue()) + "/children/" + encodedPathSegment(name) + "/folder", "POST",
      Bytes());
}

DirectLanDeletedItemResult DirectLanMutationClient::deleteItem(const ItemID& itemID) const {
  // Differs from a move only in the method and body, as both use the item's own route. No base
  // hash is sent, so the request does not say which version is meant.
  return performJSONMutation<DirectLanDeletedItemResult>("items/" + encodedPathSegment(itemID.rawValue()), "DELETE",
                                                         Bytes());
}

DirectLanMovedItemResult DirectLanMutationClient::moveItem(const ItemID& itemID, const ItemID& parentID,
                                                           const std::string& name) const {
  JsonFormat format;
  // Keeps the fields in the order they are added, giving {"parentID":"p1","name":"a.txt"}.
  format.sortedKeys = false;
  // Both fields are sent on every call, so a pure rename passes the present parent and a pure move
  // the present name. The name is JSON text here and is not percent-encoded.
  const JsonValue move = JsonObjectBuilder(format).add("parentID", parentID.rawValue()).add("name", name).build();
  return performJSONMutation<DirectLanMovedItemResult>("items/" + encodedPathSegment(itemID.rawValue()), "PATCH",
                                                       bytesOf(JsonWriter::write(move, format)));
}

}  // namespace kestrova
