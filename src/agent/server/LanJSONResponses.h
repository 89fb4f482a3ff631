#pragma once

#include <string>
#include <utility>

#include "agent/server/HTTPResponse.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/Json.h"

namespace kestrova {

// The JSON answers of the LAN routes: compact, keys sorted, dates ISO-8601 in whole seconds, "/"
// escaped as "\/" like the phone's own encoder writes it.
inline JsonFormat lanJSONResponseFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = false;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

// `payload` encoded in lanJSONResponseFormat() as an "application/json" answer with the given status
// and reason, no extra headers and no file body. Any T with encodeJson(const T&, const JsonFormat&)
// (JsonValue included). An encoding failure (JsonError) is thrown to the caller.
template <class T>
HTTPResponse jsonResponse(int status, std::string reason, const T& payload) {
  HTTPResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.body = bytesOf(Json::encode(payload, lanJSONResponseFormat()));
  response.contentType = "application/json";
  return response;
}

// The body that stands in for an error answer whose text must not leave the machine in the clear:
// {"error":"<code>"} without spaces, e.g. {"error":"not_found"} for 404. Codes: 400 bad_request,
// 403 forbidden, 404 not_found, 409 conflict, 413 payload_too_large, 422 unprocessable, 429
// too_many_requests, 503 unavailable, 507 insufficient_storage, other 5xx internal_error, else error.
Bytes genericErrorBody(int status);

}  // namespace kestrova
