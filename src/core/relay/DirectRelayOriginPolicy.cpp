/*
 * Decides whether a relayed path, query and header name may go on to the origin. A path passes
 * through three checks in a fixed order: the versioned prefix, the character set with its percent
 * escapes, and then each segment in decoded form. The later checks build on the earlier ones, and
 * the first that fails throws. The input is judged as it stands and is not rewritten, so the
 * caller keeps the text it passed in.
 */
#include "core/relay/DirectRelayOriginPolicy.h"

#include <string>

#include "core/relay/DirectRelayOriginBridgeError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

constexpr std::string_view apiPrefix = "/kestrova/v";

bool isAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isPathCharacter(char c) {
  return isAlphanumeric(c) || std::string_view("!$&'()*+,-./:=@_~%").find(c) != std::string_view::npos;
}

// Takes ";" and "?" on top of the path characters; "#" is in neither set.
bool isQueryCharacter(char c) {
  return isAlphanumeric(c) || std::string_view("!$&'()*+,-./:;=?@_~%").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded text, or nothing when a "%" is not followed by two hex digits or the bytes are not
// well-formed UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2 and is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!UnicodeText::isWellFormedUtf8(out)) return std::nullopt;
  return out;
}

// Every allowed character is ASCII, so a byte test also refuses every non-ASCII scalar.
template <class Allowed>
bool isValidPercentEncoded(std::string_view text, Allowed allowed) {
  for (const char c : text) {
    if (!allowed(c)) return false;
  }
  return percentDecoded(text).has_value();
}

bool isRefusedSegment(std::string_view rawSegment) {
  // The whole path has decoded already and no escape or UTF-8 sequence can span a "/", so the
  // fallback is not expected to be taken.
  const std::string decoded = percentDecoded(rawSegment).value_or("");
  if (decoded == "." || decoded == "..") return true;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  return decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos;
}

}  // namespace

bool DirectRelayOriginPolicy::isKestrovaAPIPath(std::string_view path) {
  if (!path.starts_with(apiPrefix)) return false;
  // "/kestrova/v12/x" moves position from 11 to 13, where the "/" is; "/kestrova/v/x" leaves it at
  // 11 and fails.
  std::size_t position = apiPrefix.size();
  while (position < path.size() && path[position] >= '0' && path[position] <= '9') ++position;
  return position > apiPrefix.size() && position < path.size() && path[position] == '/';
}

void DirectRelayOriginPolicy::validateOriginTarget(std::string_view path, std::optional<std::string_view> query) {
  const auto refusePath = [&] { return DirectRelayOriginBridgeError::invalidURL(std::string(path)); };
  if (!isKestrovaAPIPath(path)) throw refusePath();
  if (!isValidPercentEncoded(path, isPathCharacter)) throw refusePath();
  std::string_view rest = path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (isRefusedSegment(rest.substr(0, slash))) throw refusePath();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (query && !query->empty() && !isValidPercentEncoded(*query, isQueryCharacter)) {
    throw DirectRelayOriginBridgeError::invalidURL(std::string(*query));
  }
}

bool DirectRelayOriginPolicy::isBlockedRequestHeader(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "authorization" || lower.starts_with("x-kestrova-relay-") || lower == "x-kestrova-local-token";
}

}  // namespace kestrova
