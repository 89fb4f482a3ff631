/*
 * Turns pairing error codes into HTTP statuses and carries the code and its message to and from
 * JSON.
 */
#include "core/pairing/DirectPairErrorResponse.h"

namespace kestrova {

// Codes are compared exactly. The three for a code that can no longer be used share 410, and the
// three for failed checks share 401; registryFailed and unavailable reach the final 500, as an
// unknown code does.
DirectPairErrorResponse::HTTPStatus DirectPairErrorResponse::httpStatus(std::string_view code) {
  if (code == requiresTLS) return {403, "Forbidden"};
  if (code == attemptsExceeded) return {429, "Too Many Requests"};
  if (code == malformedRequest) return {400, "Bad Request"};
  if (code == codeUnavailable || code == codeExpired || code == codeUsed) return {410, "Gone"};
  if (code == codeInvalid || code == macMismatch || code == signatureInvalid) return {401, "Unauthorized"};
  return {500, "Internal Server Error"};
}

JsonValue encodeJson(const DirectPairErrorResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("error", response.error).add("message", response.message).build();
}

DirectPairErrorResponse decodeJson(const JsonReader& reader, JsonTag<DirectPairErrorResponse>) {
  return {reader.decode<std::string>("error"), reader.decode<std::string>("message")};
}

}  // namespace kestrova
