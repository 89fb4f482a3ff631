/*
 * Decides whether a text is a URL and extracts its scheme and host. parse() first checks the
 * characters of the whole text, then cuts off the fragment, takes the scheme and the authority
 * from the front, and lastly looks for stray brackets in what is left. The later steps rely on the
 * first check and do not test escapes again. User information, port, path, query and fragment are
 * checked but not kept.
 */
#include "core/pairing/DirectPairingURL.h"

namespace kestrova {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale and refuse non-ASCII bytes,
// whether char is signed or not.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every byte is a URL character and every "%" starts an escape of two hex digits.
bool hasOnlyURLCharacters(std::string_view text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (c == '%') {
      // The length test comes first so that both digits can be read: "%4" has size 2 and fails at
      // 0 + 2 >= 2, while "%41" passes.
      if (index + 2 >= text.size() || !isHexDigit(text[index + 1]) || !isHexDigit(text[index + 2])) return false;
      index += 2;
    } else if (!isUnreserved(c) && !isSubDelimiter(c) && std::string_view(":/?#[]@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  for (const char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// host [":" port], the host a bracketed literal or a name without brackets, "@" and "/" absent.
bool isHostAndPort(std::string_view text, std::string& host) {
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(0, close + 1));
    // The host ends at the first "]", so a second "[" inside it, as in "[[::1]", is refused here.
    // The text between the brackets is not checked as an address.
    if (host.find('[', 1) != std::string::npos) return false;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    const auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    if (host.find_first_of("[]") != std::string::npos) return false;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) return true;
  // Skips the colon. "h:" passes with an empty port, and "a:1:2" fails because its second colon is
  // no digit. The port's size is not checked.
  for (const char c : rest.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<DirectPairingURL> DirectPairingURL::parse(std::string_view text) {
  if (text.empty() || !hasOnlyURLCharacters(text)) return std::nullopt;
  const auto fragment = text.find('#');
  if (fragment != std::string_view::npos && text.find('#', fragment + 1) != std::string_view::npos) return std::nullopt;

  DirectPairingURL url;
  // Without a "#", fragment is npos and substr keeps the whole text. Cutting here also lets a "#"
  // end the authority.
  std::string_view rest = text.substr(0, fragment);
  // Only the first delimiter counts: "a/b:c" meets "/" first and has no scheme, while "1a:b" meets
  // ":" and fails isScheme.
  const auto firstDelimiter = rest.find_first_of(":/?");
  if (firstDelimiter != std::string_view::npos && rest[firstDelimiter] == ':') {
    // A colon before any "/" or "?" ends a scheme; a relative reference cannot start that way.
    if (!isScheme(rest.substr(0, firstDelimiter))) return std::nullopt;
    url.scheme = std::string(rest.substr(0, firstDelimiter));
    rest = rest.substr(firstDelimiter + 1);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Splitting at the last "@" leaves an earlier one in the user information, where the next test
    // refuses it.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userInfo = authority.substr(0, at);
      if (userInfo.find_first_of("@[]") != std::string_view::npos) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string host;
    if (!isHostAndPort(authority, host)) return std::nullopt;
    url.host = std::move(host);
  }
  // Brackets belong to a host literal only.
  const std::string_view fragmentText = fragment == std::string_view::npos ? std::string_view() : text.substr(fragment);
  if (rest.find_first_of("[]") != std::string_view::npos || fragmentText.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return url;
}

}  // namespace kestrova
