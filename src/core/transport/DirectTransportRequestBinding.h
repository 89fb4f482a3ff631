#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/Identifier.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// What of one request a signed answer is bound to, so an answer cannot be moved to another request.
// The agent builds it from the request it received, the phone from the request it sent; both forms
// give equal bindings for the same request. Its canonical text is fifteen lines joined by "\n" (no
// final one), UTF-8:
//   label (34 bytes) | METHOD | target | sequence | auth timestamp | body SHA-256 (lower hex)
//   | session | sender | recipient | six "name:value" lines for boundHeaderNames
// Equal when all fields are equal.
struct DirectTransportRequestBinding {
  // Request headers that change what an answer means: byte ranges, the conditional range, the base
  // hash of a replacement, an upload chunk's position, size and hash.
  static constexpr std::array<std::string_view, 6> boundHeaderNames = {
      "range", "if-range", "x-kestrova-base-content-hash", "x-kestrova-upload-offset", "x-kestrova-upload-total-bytes",
      "x-kestrova-upload-content-hash"};

  std::string method;  // upper-cased
  std::string target;  // path and query exactly as on the request line
  std::uint64_t sequenceNumber = 0;
  std::string authTimestamp;  // "X-Kestrova-Auth-Timestamp" trimmed of spaces and tabs; empty when absent
  std::string bodySHA256Hex;
  DirectTransportSessionID sessionID;
  DeviceID senderDeviceID;     // the phone
  DeviceID recipientDeviceID;  // the Mac
  std::vector<std::string> boundHeaders;  // "name:value" per bound name, value trimmed, empty when absent

  // The body named by its SHA-256 in lower-case hex, for a caller that has hashed those bytes
  // already (a signed request's body hash): a large body is then not read a second time.
  struct BodyDigest {
    explicit BodyDigest(std::string hex) : lowerHex(std::move(hex)) {}
    std::string lowerHex;
  };

  // Agent form: `headers` has lower-cased names.
  DirectTransportRequestBinding(std::string_view method, std::string target, std::uint64_t sequenceNumber,
                                ByteView body, const std::map<std::string, std::string>& headers,
                                DirectTransportSessionID sessionID, DeviceID senderDeviceID,
                                DeviceID recipientDeviceID);
  DirectTransportRequestBinding(std::string_view method, std::string target, std::uint64_t sequenceNumber,
                                BodyDigest body, const std::map<std::string, std::string>& headers,
                                DirectTransportSessionID sessionID, DeviceID senderDeviceID,
                                DeviceID recipientDeviceID);
  // Phone form, from the request as sent (after signing, so the timestamp matches): the method
  // ("GET" when absent) and header fields of the request, session and devices of the settings.
  DirectTransportRequestBinding(const DirectTransportOutgoingRequest& request, std::string target,
                                std::uint64_t sequenceNumber, ByteView body,
                                const DirectLanEncryptedTransportConfig& encryptedTransport);
  DirectTransportRequestBinding(const DirectTransportOutgoingRequest& request, std::string target,
                                std::uint64_t sequenceNumber, BodyDigest body,
                                const DirectLanEncryptedTransportConfig& encryptedTransport);

  std::string canonicalText() const;
  Bytes canonicalData() const { return bytesOf(canonicalText()); }
  Sha256::Digest digest() const { return Sha256::hash(canonicalText()); }

  friend bool operator==(const DirectTransportRequestBinding&, const DirectTransportRequestBinding&) = default;
};

// The text with leading and trailing spaces and tabs removed.
std::string_view trimmedHorizontalWhitespace(std::string_view text);

}  // namespace kestrova
