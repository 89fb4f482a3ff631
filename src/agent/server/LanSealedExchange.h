#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanRequestLogRecord.h"
#include "agent/server/LanResponseSealer.h"
#include "agent/server/LanRouteHandlers.h"
#include "core/transport/DirectLanEncryptedResponseConfig.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportEnvelopeOpening.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "core/transport/DirectTransportSealedMessage.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/crypto/Sha256.h"

namespace kestrova {

// The agent's side of the sealed exchange with paired phones: opens sealed request bodies, seals
// (and, for envelope version 2, signs with the Mac identity key) the answers to "direct-v1"
// requests, replaces error bodies that must not leave in the clear, and gates the paired-only GET
// routes. The settings are fixed at construction; the registry file is read afresh on every call,
// so a pairing or a revocation counts from the next request. Safe from any thread.
class LanSealedExchange final : public LanResponseSealer, public LanTransportSecurity {
 public:
  struct Options {
    // The base sealing settings; none when the agent runs without encrypted transport.
    std::optional<DirectLanEncryptedResponseConfig> encryptedResponseConfig;
    // Signs version-2 answers; none keeps every answer unsigned (version 1).
    std::optional<P256PrivateKey> macIdentityKey;
    std::optional<std::filesystem::path> deviceRegistryFile;
    std::shared_ptr<LanRequestAuthorizer> authorizer;  // required
  };

  explicit LanSealedExchange(Options options);

  // The sealing settings for one request: none without base settings; the base unchanged without a
  // registry; else the requesting device's record bound in (its session, or the base session when
  // it names none; its Mac device ID, or the base one; its keys). Throws the header parser's error,
  // or DirectTransportCryptoError: senderDeviceMismatch (unreadable registry, unknown or revoked
  // sender; expected = the base recipient), sessionMismatch, recipientDeviceMismatch.
  std::optional<DirectLanEncryptedResponseConfig> encryptedResponseConfig(const HTTPRequest& request) const;

  // The body as received unless the request is "direct-v1" and settings exist; then the JSON
  // envelope opened with the Mac's key against the request's method, raw target, sequence and the
  // content type "application/octet-stream". Throws the settings' errors, the three identity
  // mismatches, LanFileAPIServerError missingDirectTransportPrivateKey /
  // invalidDirectTransportPrivateKey, and the envelope's own errors (a binary body is
  // malformedEnvelope).
  Bytes plaintextRequestBody(const HTTPRequest& request) override;
  // The same body opened as its bytes arrive (DirectTransportEnvelopeOpening), with the same
  // outcome. The settings are read once, from the head.
  std::unique_ptr<AheadBodyReader> sealedBodyOpening(const HTTPRequest& head) override;

  // The answer body sealed to the requesting device, bound to the request it answers, signed when
  // "X-Kestrova-Envelope" is exactly "2" and an identity key exists, in the form the request asked
  // for. Unlike a plain server, one without sealing settings throws rather than hand back the
  // plaintext: the writer must never label clear text as an envelope.
  Bytes encryptedResponseBody(const Bytes& body, const std::string& contentType, const HTTPRequest& request,
                              const ResponseMetadata& metadata) override;
  // The same answer in parts: for the binary form the envelope header with the box's nonce, then the
  // body sealed where it lies, then the tag (the box never gathered); for the JSON form the whole
  // envelope as the prefix.
  SealedBody encryptedResponseParts(Bytes body, const std::string& contentType, const HTTPRequest& request,
                                    const ResponseMetadata& metadata) override;
  // Binary when "X-Kestrova-Envelope-Encoding", trimmed and lower-cased, is "binary".
  static DirectTransportEnvelopeEncoding requestedEnvelopeEncoding(const HTTPRequest& request);
  bool usesBinaryEnvelope(const HTTPRequest& request) const override;
  // A 409 is sealed like a success (its body tells the phone what changed); every other status, and
  // a 409 that cannot be sealed, becomes the generic JSON error body. Never throws.
  std::pair<Bytes, std::string> redactedErrorBody(const HTTPResponse& response, const HTTPRequest& request) override;

  std::optional<HTTPResponse> sealedPairedOnlyRefusal(const HTTPRequest& request, LanRequestLogRecord* record) override;

  bool bearerTokenAccepted(const HTTPRequest& request) const override;
  RequestAuthorization registryPairedRequestAuthorization(const HTTPRequest& request) override;
  bool hasDeviceRegistry() const override { return options_.deviceRegistryFile.has_value(); }
  bool hasSealingSettings() const override { return options_.encryptedResponseConfig.has_value(); }
  bool originHasIdentityKey() const override {
    return options_.encryptedResponseConfig.has_value() && options_.macIdentityKey.has_value();
  }

 private:
  // What a sealed request body opens under: the Mac's key and what the envelope must name.
  struct RequestOpening {
    P256PrivateKey macKey;
    DirectTransportEnvelopeOpening::Expected expected;
  };
  // None when the request's body travels unsealed ("direct-v1" not asked for, or no settings).
  // Throws as plaintextRequestBody() does before it decodes the body.
  std::optional<RequestOpening> requestOpening(const HTTPRequest& request) const;
  Bytes sealedBody(const Bytes& body, const std::string& contentType, const HTTPRequest& request,
                   const ResponseMetadata& metadata, const DirectLanEncryptedResponseConfig& settings) const;
  // "X-Kestrova-Envelope" is exactly "2" and an identity key exists.
  bool signsAnswer(const HTTPRequest& request) const;
  // Signs a sealed answer with the identity key, bound to the request as received.
  void sign(DirectTransportSealedMessage& message, const Sha256::Digest& boxDigest, const HTTPRequest& request,
            const DirectTransportRequestHeaders& headers, const ResponseMetadata& metadata) const;
  // The sealed and, when asked for, signed message; the box is hashed for the signature as it is sealed.
  DirectTransportSealedMessage sealedMessage(const Bytes& body, const std::string& contentType,
                                             const HTTPRequest& request, const ResponseMetadata& metadata,
                                             const DirectLanEncryptedResponseConfig& settings) const;

  // The key that opens request bodies: parsed once from the base settings (which every request's
  // settings share), parsed afresh for any other bytes. Throws invalidDirectTransportPrivateKey.
  P256PrivateKey openingKey(const Bytes& macPrivateKeyRawRepresentation) const;

  const Options options_;
  std::optional<P256PrivateKey> baseOpeningKey_;  // none without base settings or with unusable bytes
};

}  // namespace kestrova
