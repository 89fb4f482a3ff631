/*
 * Decides whether relay credentials may be used and when they are due for renewal. validate throws
 * at the first field that fails, naming it. tokenIssuedAt digs the issue time out of the token,
 * and needsRefresh takes such a time with the expiry and asks for renewal from the middle of the
 * lifetime on. Both time checks work in whole seconds through wholeSeconds.
 */
#include "phone/relay/DirectRelayCredentialRules.h"

#include <string>
#include <vector>

#include "phone/relay/DirectRelayCredentialsError.h"
#include "platform/encoding/Base64.h"
#include "platform/json/JsonParser.h"
#include "platform/net/URLComponents.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {

void DirectRelayCredentialRules::validate(const DirectRelayCredentials& credentials, Date now) {
  const auto components = URLComponents::parse(credentials.relayBaseURL);
  // Lower-cased so that "HTTPS" is accepted too. A URL that does not parse leaves hasHost false,
  // and the test below then stops before it touches components.
  const std::string scheme = components ? UnicodeText::lowercased(components->scheme) : std::string();
  const bool hasHost = components && components->host && !components->host->empty();
  // Plain http passes for a loopback host only; other hosts need https.
  if (!hasHost || (scheme != "https" && !(scheme == "http" && components->isLoopbackHost()))) {
    throw DirectRelayCredentialsError::invalidCredentials("relayBaseURL");
  }
  if (WhitespaceText::isBlank(credentials.tunnelID)) throw DirectRelayCredentialsError::invalidCredentials("tunnelID");
  if (WhitespaceText::isBlank(credentials.targetDeviceID)) {
    throw DirectRelayCredentialsError::invalidCredentials("targetDeviceID");
  }
  if (WhitespaceText::isBlank(credentials.relayToken)) throw DirectRelayCredentialsError::invalidCredentials("relayToken");
  if (credentials.protocolVersion != 1 && credentials.protocolVersion != 2) {
    throw DirectRelayCredentialsError::invalidCredentials("protocolVersion " + std::to_string(credentials.protocolVersion));
  }
  // The expiry second itself already counts as expired: with expiresAt 100, a clock at 99.9 passes
  // and one at 100.0 is refused.
  if (credentials.expiresAt <= wholeSeconds(now)) throw DirectRelayCredentialsError::invalidCredentials("expired");
}

std::optional<std::int64_t> DirectRelayCredentialRules::tokenIssuedAt(std::string_view token) {
  std::vector<std::string_view> pieces;
  while (!token.empty()) {
    const auto dot = token.find('.');
    const auto piece = token.substr(0, dot);
    // Empty pieces are dropped before counting, so "v1..a.b" yields the same three pieces as
    // "v1.a.b".
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    token.remove_prefix(dot + 1);
  }
  if (pieces.size() != 3 || pieces[0] != "v1") return std::nullopt;
  std::string claims(pieces[1]);
  // Maps the URL-safe Base64 alphabet to the standard one, "ab-_" becoming "ab+/". The loop after
  // it restores the padding: six characters gain "==".
  for (char& c : claims) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (claims.size() % 4 != 0) claims += '=';
  const auto decoded = Base64::decode(claims);
  if (!decoded) return std::nullopt;
  try {
    const JsonValue root = JsonParser::parse(textOf(*decoded));
    const JsonValue* issuedAt = root.find("iat");
    if (issuedAt == nullptr) return std::nullopt;
    if (issuedAt->type() == JsonValue::Type::integer) return issuedAt->asInteger();
    if (issuedAt->type() == JsonValue::Type::number) {
      const double seconds = issuedAt->asNumber();
      // The bounds are -2^63 and 2^63, the upper one excluded because it does not fit an int64.
      // Casting a value outside them would be undefined, and a NaN fails both comparisons. A
      // fraction is cut off: 1000.9 gives 1000.
      if (seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0) return static_cast<std::int64_t>(seconds);
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DirectRelayCredentialRules::needsRefresh(std::int64_t issuedAt, std::int64_t expiresAt, Date now) {
  // Has to come first: the subtraction below relies on a positive lifetime.
  if (issuedAt >= expiresAt) return true;
  // The lifetime is positive and below 2^64, so unsigned arithmetic holds it exactly, and the
  // midpoint lies between the two signed values.
  const std::uint64_t lifetime = static_cast<std::uint64_t>(expiresAt) - static_cast<std::uint64_t>(issuedAt);
  // Issued at 1000 and expiring at 4600, the lifetime is 3600 and the refresh point 2800, so the
  // answer is true from 2800 on. An odd lifetime is halved downwards.
  const auto refreshPoint = static_cast<std::int64_t>(static_cast<std::uint64_t>(issuedAt) + lifetime / 2);
  return refreshPoint <= wholeSeconds(now);
}

std::int64_t DirectRelayCredentialRules::wholeSeconds(Date date) {
  // duration_cast cuts towards zero, so half a second before the epoch gives 0, not -1.
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

}  // namespace kestrova
