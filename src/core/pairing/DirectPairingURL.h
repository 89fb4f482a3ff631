#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// What pairing needs to know of a URL text: whether it is a URL at all, its scheme and its host.
// A URL here is an RFC 3986 URI reference written in ASCII: letters, digits, the reserved and
// unreserved marks and "%" with two hex digits; a scheme, when present, is a letter followed by
// letters, digits, "+", "-" or "."; an authority ("//" ...) has at most one "@", a host that is a
// bracketed literal or has no brackets, and a port of digits only. White space, other controls and
// non-ASCII bytes make a text no URL, so a phone never receives an address it could not open.
struct DirectPairingURL {
  std::optional<std::string> scheme;  // as written; compare it lower-cased
  std::optional<std::string> host;    // present when the URL has an authority; may be empty

  static std::optional<DirectPairingURL> parse(std::string_view text);
  static bool isURL(std::string_view text) { return parse(text).has_value(); }
};

}  // namespace kestrova
