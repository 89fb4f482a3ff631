/*
 * Looks up and sets headers by name in any case, over a plain list that keeps its order and may
 * hold repeats. The lookups return the first match, while setValue reduces a name to a single
 * entry.
 */
#include "phone/lan/DirectLanHTTPExchange.h"

#include <algorithm>
#include <charconv>

#include "core/transport/DirectTransportOutgoingRequest.h"

namespace kestrova {

void DirectLanURLRequest::setValue(std::string_view name, std::string value) {
  // Removing every match and then appending moves the header to the end: setting accept over
  // Accept leaves one entry, spelled accept.
  std::erase_if(headers, [&](const auto& header) { return headerNamesEqual(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> DirectLanURLRequest::value(std::string_view name) const {
  for (const auto& [headerName, headerValue] : headers) {
    if (headerNamesEqual(headerName, name)) return headerValue;
  }
  return std::nullopt;
}

std::optional<std::string> DirectLanHTTPResponse::value(std::string_view name) const {
  for (const auto& [headerName, headerValue] : headers) {
    if (headerNamesEqual(headerName, name)) return headerValue;
  }
  return std::nullopt;
}

std::optional<std::int64_t> DirectLanHTTPResponse::integerHeaderValue(std::string_view name) const {
  const auto text = value(name);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  const auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!digits.empty() && isBlank(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && isBlank(digits.back())) digits.remove_suffix(1);
  // from_chars refuses a "+" sign, which a header may carry.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t number = 0;
  // The number must use up all the text: +42 has become 42 and is read, while 12;3 stops at the
  // semicolon and gives nothing. In +-5 the plus was kept above, so from_chars refuses it.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace kestrova
