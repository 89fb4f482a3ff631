#pragma once

#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The pair route's error answer: a code beginning "pairing_" and an English sentence. Both keys
// are required.
struct DirectPairErrorResponse {
  static constexpr std::string_view requiresTLS = "pairing_requires_tls";
  static constexpr std::string_view attemptsExceeded = "pairing_attempts_exceeded";
  static constexpr std::string_view malformedRequest = "pairing_request_malformed";
  static constexpr std::string_view codeUnavailable = "pairing_code_unavailable";
  static constexpr std::string_view codeExpired = "pairing_code_expired";
  static constexpr std::string_view codeUsed = "pairing_code_used";
  static constexpr std::string_view codeInvalid = "pairing_code_invalid";
  static constexpr std::string_view macMismatch = "pairing_mac_mismatch";
  static constexpr std::string_view signatureInvalid = "pairing_signature_invalid";
  static constexpr std::string_view registryFailed = "pairing_registry_failed";
  static constexpr std::string_view unavailable = "pairing_unavailable";

  std::string error;
  std::string message;

  friend bool operator==(const DirectPairErrorResponse&, const DirectPairErrorResponse&) = default;

  struct HTTPStatus {
    int code;
    std::string_view reason;
    friend bool operator==(const HTTPStatus&, const HTTPStatus&) = default;
  };
  // The pair route's status for an error code. malformedRequest gives 400 (a body that is not a
  // pair request); the route answers it with 413 for a body over the size limit and 401 for a field
  // rule that fails. An unknown code gives 500.
  static HTTPStatus httpStatus(std::string_view code);
};

JsonValue encodeJson(const DirectPairErrorResponse& response, const JsonFormat& format);
DirectPairErrorResponse decodeJson(const JsonReader& reader, JsonTag<DirectPairErrorResponse>);

}  // namespace kestrova
