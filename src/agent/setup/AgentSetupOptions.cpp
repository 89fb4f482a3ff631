/*
 * Decides which relay URL, if any, a setup may use. The environment's value passes through the
 * same filter as a stored one, so blanks, placeholders and unsuitable schemes all end as an absent
 * value.
 */
#include "agent/setup/AgentSetupOptions.h"

#include <cstdlib>

#include "agent/common/TextLines.h"
#include "platform/net/URLComponents.h"

namespace kestrova {
namespace {

std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<std::string> AgentSetupOptions::defaultRelayBaseURL() {
  const char* value = std::getenv(relayBaseURLVariable);
  if (value == nullptr) return std::nullopt;
  return usableRelayBaseURL(std::string(value));
}

std::optional<std::string> AgentSetupOptions::usableRelayBaseURL(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string trimmed(TextLines::trimBlanks(*text));
  if (trimmed.empty() || isPlaceholderRelay(trimmed)) return std::nullopt;
  const auto url = URLComponents::parse(trimmed);
  if (!url || !url->host || url->decodedHost().empty()) return std::nullopt;
  const std::string scheme = lowerASCII(url->scheme);
  if (scheme == "https" || (scheme == "http" && url->isLoopbackHost())) return trimmed;
  return std::nullopt;
}

bool AgentSetupOptions::isPlaceholderRelay(std::string_view url) {
  // Parsed once, on first use. The constant must stay a valid URL with a lower-case host, because
  // only the other side is folded.
  static const std::string placeholderHost = URLComponents::parse(placeholderRelayBaseURL)->decodedHost();
  const auto parsed = URLComponents::parse(url);
  return parsed && lowerASCII(parsed->decodedHost()) == placeholderHost;
}

}  // namespace kestrova
