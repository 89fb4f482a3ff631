/*
 * Looks up answer headers without regard to ASCII case and builds plain-text answers.
 */
#include "agent/server/HTTPResponse.h"

#include <algorithm>

namespace kestrova {
namespace {

bool equalIgnoringCase(std::string_view left, std::string_view right) {
  const auto lower = [](char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; };
  // The sizes must be compared first, because std::equal takes its length from the left side
  // alone.
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

std::optional<std::string> HTTPResponse::headerValue(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    // With repeated names the first in list order wins, and the caller gets a copy.
    if (equalIgnoringCase(headerName, name)) return value;
  }
  return std::nullopt;
}

HTTPResponse HTTPResponse::text(int status, std::string reason, std::string_view body) {
  HTTPResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.body = bytesOf(body);
  response.contentType = "text/plain";
  return response;
}

}  // namespace kestrova
