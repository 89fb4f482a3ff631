/*
 * Gives the error its what() text. plainForm() takes the name from caseName() and appends a
 * payload for the two cases that carry one, and the constructor passes the result to runtime_error
 * before it stores the parts.
 */
#include "agent/menubar/MenuBarAgentError.h"

namespace kestrova {

namespace {

// The text as a quoted literal: backslash, quote and control characters escaped.
std::string quoted(const std::string& text) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (character == '"' || character == '\\') {
      out += '\\';
      out += character;
    } else if (character == '\n') {
      out += "\\n";
    } else if (character == '\r') {
      out += "\\r";
    } else if (character == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u{";
      out += hexDigits[byte >> 4];
      out += hexDigits[byte & 0xf];
      out += '}';
    } else {
      out += character;
    }
  }
  return out + "\"";
}

std::string plainForm(MenuBarAgentError::Case errorCase, const std::string& text, std::int64_t status) {
  using Case = MenuBarAgentError::Case;
  const std::string name = MenuBarAgentError::caseName(errorCase);
  if (errorCase == Case::pairingUnavailable) return name + "(" + quoted(text) + ")";
  if (errorCase == Case::httpStatus) return name + "(" + std::to_string(status) + ")";
  return name;
}

}  // namespace

// The base is initialised before the members, so plainForm() reads `text` before it is moved into
// text_.
MenuBarAgentError::MenuBarAgentError(Case errorCase, std::string text, std::int64_t status)
    : std::runtime_error(plainForm(errorCase, text, status)),
      case_(errorCase),
      text_(std::move(text)),
      status_(status) {}

const char* MenuBarAgentError::caseName(Case errorCase) {
  switch (errorCase) {
    case Case::pairingUnavailable: return "pairingUnavailable";
    case Case::httpStatus: return "httpStatus";
    case Case::tokenMissing: return "tokenMissing";
    case Case::unreachable: return "unreachable";
    case Case::unauthorized: return "unauthorized";
    case Case::notSupported: return "notSupported";
    case Case::busy: return "busy";
    case Case::pairingKeyUnavailable: return "pairingKeyUnavailable";
    case Case::invalidResponse: return "invalidResponse";
    case Case::notSetUp: return "notSetUp";
  }
  // Reached only with a value outside the enumerators. A new case needs its own line above, or
  // what() will call it "unknown".
  return "unknown";
}

}  // namespace kestrova
