#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/server/HTTPRequest.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanSealedExchange.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/time/Clock.h"
#include "support/PairedPhone.h"

namespace kestrova::testing {

// One phone paired with this machine, speaking the phone side of the transport code: it signs and
// seals requests as the phone does and opens the answers as the phone does.
struct SimulatedPhone {
  std::string deviceID = "phone-1";
  std::string sessionID = "session-1";
  std::string macDeviceID = "mac-1";
  P256PrivateKey clientKey = P256PrivateKey::generate();
  P256PrivateKey macAgreementKey = P256PrivateKey::generate();
  std::optional<Bytes> pinnedMacIdentityKey;  // the Mac identity public key the pairing pinned
  // What a phone that paired for real knows of the Mac's agreement key: its public half alone.
  std::optional<Bytes> pairedMacAgreementPublicKey;

  Bytes clientKeyRaw() const { return clientKey.rawRepresentation(); }
  Bytes macAgreementPublicKey() const {
    return pairedMacAgreementPublicKey ? *pairedMacAgreementPublicKey : macAgreementKey.publicKey().rawRepresentation();
  }

  DirectDeviceRecord record(std::optional<Date> revokedAt = std::nullopt, bool withSession = true,
                            bool withAgreementKey = true) const {
    return DirectDeviceRecord(
        DeviceID(deviceID), "Phone", PlatformKind::iPhone, clientKey.publicKey().rawRepresentation(),
        withAgreementKey ? std::optional<Bytes>(DirectTransportClientKeys::agreementPublicKeyRawRepresentation(clientKeyRaw()))
                         : std::nullopt,
        withSession ? std::optional<DirectTransportSessionID>(DirectTransportSessionID(sessionID)) : std::nullopt,
        DeviceID(macDeviceID), dates::fromWholeSeconds(1'600'000'000), std::nullopt, revokedAt);
  }

  // The base settings of a registry-backed Mac: no single phone owns them.
  DirectLanEncryptedResponseConfig registryBase(bool requiresEncryptedTransport = false) const {
    return DirectLanEncryptedResponseConfig(DirectTransportSessionID("registry-unbound-base"), DeviceID(macDeviceID),
                                            DeviceID("registry-unbound"), macAgreementPublicKey(), std::nullopt,
                                            macAgreementKey.rawRepresentation(), requiresEncryptedTransport);
  }

  DirectLanEncryptedTransportConfig transportConfig() const {
    return DirectLanEncryptedTransportConfig(DirectTransportSessionID(sessionID), DeviceID(deviceID),
                                             DeviceID(macDeviceID), clientKeyRaw(), macAgreementPublicKey(),
                                             pinnedMacIdentityKey);
  }

  void writeRegistry(const std::filesystem::path& file, std::optional<Date> revokedAt = std::nullopt) const {
    DirectDeviceRegistry(file, {record(revokedAt)}).save();
  }

  // A request as the phone sends it. Sealed: the body is the JSON envelope of `plaintext`.
  // Signed: the five paired-signature headers over the body as sent. Extra header lines (CR LF
  // separated, no final one) are set like the phone's own headers.
  struct Sent {
    HTTPRequest request;
    DirectTransportOutgoingRequest outgoing;
    std::uint64_t sequence = 0;
  };
  Sent send(const std::string& method, const std::string& target, const std::string& plaintext, std::uint64_t sequence,
            Date now, bool sealed = true, bool signedRequest = true, const std::string& extraHeaders = {}) const {
    Bytes body = bytesOf(plaintext);
    if (sealed) {
      body = DirectTransportCrypto::seal(
          body, DirectTransportSessionID(sessionID), DeviceID(deviceID), DeviceID(macDeviceID), macAgreementPublicKey(),
          DirectTransportMessageContext(method, target, "application/octet-stream", sequence));
    }
    DirectTransportOutgoingRequest outgoing;
    outgoing.httpMethod = method;
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, sessionID);
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, deviceID);
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, macDeviceID);
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    // Extra header lines travel like any header the phone sets, so its answer binding sees them too.
    std::string_view rest = extraHeaders;
    while (!rest.empty()) {
      const auto lineEnd = rest.find("\r\n");
      const std::string_view line = rest.substr(0, lineEnd);
      const auto colon = line.find(':');
      outgoing.setValue(line.substr(0, colon), std::string(trimmedHorizontalWhitespace(line.substr(colon + 1))));
      rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
    }
    if (signedRequest) {
      DirectPairedRequestAuth::sign(outgoing, method, target, body, DeviceID(deviceID), clientKeyRaw(), sequence, now);
    }
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : outgoing.headerFields()) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(body.size());
    Sent sent{HTTPRequest::parse(head), outgoing, sequence};
    sent.request.body = body;
    return sent;
  }

  // Opens an answer as the phone does: signature checked when an identity key is pinned.
  // The request as the bytes of one HTTP/1.1 request to the agent.
  static std::string wire(const Sent& sent) {
    std::string text = sent.request.method + " " + sent.request.rawPath + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : sent.outgoing.headerFields()) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(sent.request.body.size()) + "\r\n\r\n";
    return text + textOf(sent.request.body);
  }

  Bytes open(const Sent& sent, const Bytes& answer, const std::string& plaintextContentType, int status,
             DirectTransportEnvelopeEncoding encoding, std::optional<std::string> contentRange = std::nullopt,
             std::optional<std::string> etag = std::nullopt) const {
    const DirectTransportRequestBinding binding(sent.outgoing, sent.request.rawPath, sent.sequence, sent.request.body,
                                                transportConfig());
    return DirectTransportResponseAuth::openResponse(
        answer, DirectTransportResponseMetadata(status, contentRange, etag), binding,
        DirectTransportMessageContext(sent.request.method, sent.request.rawPath, plaintextContentType, sent.sequence),
        transportConfig(), encoding);
  }
};

// The signatures and seals of a phone that paired with a running agent, for requests written by hand.
inline SimulatedPhone signerOf(const PairedPhone& phone) {
  SimulatedPhone signer;
  signer.deviceID = phone.pairing().clientDeviceID.rawValue();
  signer.sessionID = phone.pairing().sessionID.rawValue();
  signer.macDeviceID = phone.pairing().macDeviceID.rawValue();
  signer.clientKey = P256PrivateKey::fromRawRepresentation(phone.key().rawRepresentation());
  signer.pairedMacAgreementPublicKey = phone.pairing().macAgreementPublicKey;
  return signer;
}

}  // namespace kestrova::testing
