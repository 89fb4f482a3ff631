#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// What a rejected answer looked like, for the log: enough to debug a short or malformed body from
// the Mac without ever carrying a bearer token or another secret-looking run of the body.
struct DirectLanResponseDiagnostics {
  static constexpr std::size_t bodyPrefixByteCount = 64;

  std::string path;
  std::int64_t statusCode = 0;
  std::optional<std::string> contentType;    // as received
  std::optional<std::string> contentLength;  // as received, not parsed
  std::int64_t receivedBytes = 0;            // before opening a sealed body
  std::optional<std::int64_t> decodedBytes;  // only when it differs from receivedBytes
  std::string bodyPrefix;                    // escapedBodyPrefix of the body
  std::optional<std::string> decodeError;    // nothing when no decoding was tried

  friend bool operator==(const DirectLanResponseDiagnostics&, const DirectLanResponseDiagnostics&) = default;

  // "HTTP 200, no Content-Type, Content-Length 12, received 0 bytes[, decoded 12 bytes]".
  std::string summary() const;

  // The first bodyPrefixByteCount bytes, each taken as the character of its code (no UTF-8
  // decoding), redacted, then escaped ("\t", "\n", "\r", "\\", "\xNN" outside printable ASCII),
  // then redacted again, as escaping can join a run long enough to look like a secret.
  static std::string escapedBodyPrefix(ByteView body);

  // "bearer <token>" in any case becomes "Bearer <redacted>"; then any run of 24 or more of
  // [A-Za-z0-9+/_=-] becomes "<redacted>".
  static std::string redactingTokenPatterns(std::string_view text);

  // A JSON reading failure as "<kind> at <path>: <description>" ("<root>" for the document itself;
  // a missing key is named at the end of the path); any other error's own message.
  static std::string decodeErrorDescription(const std::exception& error);
};

// Keys equal the field names; absent optionals are left out and may be missing on reading.
JsonValue encodeJson(const DirectLanResponseDiagnostics& diagnostics, const JsonFormat& format);
DirectLanResponseDiagnostics decodeJson(const JsonReader& reader, JsonTag<DirectLanResponseDiagnostics>);

}  // namespace kestrova
