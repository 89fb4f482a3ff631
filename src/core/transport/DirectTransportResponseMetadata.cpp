/*
 * Reduces an HTTP answer to its status and two header values, in the trimmed form that
 * DirectTransportResponseAuth puts into the signed text.
 */
#include "core/transport/DirectTransportResponseMetadata.h"

#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"

namespace kestrova {
namespace {

// The first matching field wins when a name is repeated. The value is returned as received;
// trimming is left to the constructor.
std::optional<std::string> headerValue(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [fieldName, value] : headers) {
    if (headerNamesEqual(fieldName, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

// An absent header and one holding only spaces or tabs both become empty text, so they compare
// equal and sign alike. An ETag of " \"a\" " is stored as "\"a\"", with its quotes.
DirectTransportResponseMetadata::DirectTransportResponseMetadata(int statusCode_,
                                                                 const std::optional<std::string>& contentRange_,
                                                                 const std::optional<std::string>& etag_)
    : statusCode(statusCode_),
      contentRange(contentRange_ ? std::string(trimmedHorizontalWhitespace(*contentRange_)) : std::string()),
      etag(etag_ ? std::string(trimmedHorizontalWhitespace(*etag_)) : std::string()) {}

DirectTransportResponseMetadata DirectTransportResponseMetadata::fromResponse(
    int statusCode, const std::vector<std::pair<std::string, std::string>>& headers) {
  return DirectTransportResponseMetadata(statusCode, headerValue(headers, "Content-Range"), headerValue(headers, "ETag"));
}

}  // namespace kestrova
