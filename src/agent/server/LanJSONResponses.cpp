/*
 * Turns a status into a fixed code and wraps it by hand in a one-field JSON object; the codes hold
 * only lower-case letters and underscores, so nothing needs escaping.
 */
#include "agent/server/LanJSONResponses.h"

#include <string_view>

namespace kestrova {
namespace {

std::string_view genericErrorCode(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 409: return "conflict";
    case 413: return "payload_too_large";
    case 422: return "unprocessable";
    case 429: return "too_many_requests";
    case 503: return "unavailable";
    case 507: return "insufficient_storage";
    default: break;
  }
  // For example, 504 gives internal_error, while 418 gives error.
  return status >= 500 && status <= 599 ? "internal_error" : "error";
}

}  // namespace

Bytes genericErrorBody(int status) {
  std::string text = "{\"error\":\"";
  text += genericErrorCode(status);
  text += "\"}";
  return bytesOf(text);
}

}  // namespace kestrova
