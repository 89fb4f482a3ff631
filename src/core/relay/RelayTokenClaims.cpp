/*
 * Reads the claims out of a relay token of the form v1, claims, third part, separated by dots. The
 * middle part is decoded from URL-style Base64, parsed as JSON and checked for three strings and
 * two times; any failure gives nullopt instead of an exception. The third part is counted but not
 * examined, so a result tells what the token says, not that it is genuine.
 */
#include "core/relay/RelayTokenClaims.h"

#include <cmath>
#include <limits>
#include <vector>

#include "platform/encoding/Base64.h"
#include "platform/json/JsonParser.h"

namespace kestrova {

namespace {

// Keeps empty parts, so "a..b" gives three and an empty token gives one. The views point into the
// token's text, which must outlive them.
std::vector<std::string_view> dotSeparatedParts(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<std::string> stringMember(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || value->type() != JsonValue::Type::string) return std::nullopt;
  return value->asString();
}

// Numbers beyond the int64 range are clamped: a claim is never trusted for more than its two times.
std::optional<std::int64_t> secondsMember(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  if (value->type() == JsonValue::Type::integer) return value->asInteger();
  if (value->type() == JsonValue::Type::unsignedInteger) return std::numeric_limits<std::int64_t>::max();
  if (value->type() != JsonValue::Type::number || !std::isfinite(value->asNumber())) return std::nullopt;
  const double truncated = std::trunc(value->asNumber());
  // The bound lies just under 2^63, about 9.223e18, because casting a double outside the int64
  // range is undefined.
  if (truncated >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (truncated <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::optional<RelayTokenClaims> RelayTokenClaims::fromToken(std::string_view token) {
  const auto parts = dotSeparatedParts(token);
  if (parts.size() != 3 || parts[0] != "v1") return std::nullopt;
  std::string claims(parts[1]);
  // Maps the URL alphabet to the standard one; padding is then restored to a multiple of four, so
  // six characters gain "==".
  for (char& c : claims) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (claims.size() % 4 != 0) claims += '=';
  const auto bytes = Base64::decode(claims);
  if (!bytes) return std::nullopt;
  JsonValue object;
  try {
    object = JsonParser::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (object.type() != JsonValue::Type::object) return std::nullopt;
  auto scope = stringMember(object, "scope");
  auto tunnelID = stringMember(object, "tunnelID");
  auto targetDeviceID = stringMember(object, "targetDeviceID");
  const auto issuedAt = secondsMember(object, "iat");
  const auto expiresAt = secondsMember(object, "exp");
  if (!scope || !tunnelID || !targetDeviceID || !issuedAt || !expiresAt) return std::nullopt;
  return RelayTokenClaims{std::move(*scope), std::move(*tunnelID), std::move(*targetDeviceID), *issuedAt, *expiresAt};
}

}  // namespace kestrova
