/*
 * Maps the two envelope forms to and from the texts that name them: a raw value, a media type and
 * a request header value. Header texts are trimmed and lower-cased before they are compared, while
 * raw values must match exactly. An unknown raw value or media type gives nothing, but an unknown
 * request header value falls back to JSON.
 */
#include "core/transport/DirectTransportEnvelopeEncoding.h"

#include <string>

#include "core/transport/DirectTransportHTTP.h"

namespace kestrova {
namespace {

// Changes only the letters A to Z, whatever the locale. For " \tBinary " first is 2 and last is 7,
// so six characters are kept, giving "binary". Blank or empty text gives an empty string.
std::string trimmedLowercase(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  std::string out(text.substr(first, last - first + 1));
  for (char& character : out) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return out;
}

}  // namespace

// No trimming or case folding here, so "JSON" and " json" give nothing.
std::optional<DirectTransportEnvelopeEncoding> DirectTransportEnvelopeEncoding::fromRawValue(std::string_view text) {
  if (text == "json") return json;
  if (text == "binary") return binary;
  return std::nullopt;
}

std::optional<DirectTransportEnvelopeEncoding> DirectTransportEnvelopeEncoding::fromContentType(
    std::optional<std::string_view> contentType) {
  const std::string_view text = contentType.value_or(std::string_view{});
  // Empty pieces are dropped, so ";application/..." names the same form as "application/...".
  const auto start = text.find_first_not_of(';');
  // An absent value was turned into empty text above, so it ends here too, as does text of
  // semicolons alone.
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(';', start);
  // In ";a/b; c=d" start is 1 and end is 4, which leaves "a/b". With no later semicolon npos is
  // passed as the count, taking all the rest.
  const std::string mediaType = trimmedLowercase(text.substr(start, end == std::string_view::npos ? end : end - start));
  if (mediaType == DirectTransportHTTP::envelopeContentType) return json;
  if (mediaType == DirectTransportHTTP::binaryEnvelopeContentType) return binary;
  return std::nullopt;
}

DirectTransportEnvelopeEncoding DirectTransportEnvelopeEncoding::forAnswer(
    std::optional<std::string_view> requestHeaderValue) {
  // The whole value is compared, so "binary, json" gets JSON.
  if (requestHeaderValue && trimmedLowercase(*requestHeaderValue) == binaryHeaderValue) return binary;
  return json;
}

std::string_view DirectTransportEnvelopeEncoding::rawValue() const { return value_ == binary ? "binary" : "json"; }

std::string_view DirectTransportEnvelopeEncoding::contentType() const {
  return value_ == binary ? DirectTransportHTTP::binaryEnvelopeContentType : DirectTransportHTTP::envelopeContentType;
}

}  // namespace kestrova
