/*
 * Turns a failed URL load into text for the user: a sentence for the error code, then a hint on
 * what to check. The three-argument message deals with a sleeping computer first and otherwise
 * hands over to the two-argument one, which takes its second half from recoveryHint.
 * isPrivateOrLocalEndpoint decides between local and public wording when plain HTTP was blocked.
 * powerState reads from a status document the kind of value that the sleep test compares.
 */
#include "phone/lan/DirectLanEndpointErrorPresenter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/pairing/DirectPairingURL.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonReader.h"

namespace kestrova {
namespace {

constexpr std::string_view connectivityHint =
    "Check that the iPhone is on the same Wi-Fi, Local Network access is allowed for Kestrova, the computer's origin server "
    "is running, and the computer's firewall allows the selected TCP port.";
constexpr std::string_view localHTTPHint =
    "The app expects local HTTP for MVP LAN sync; verify NSAllowsLocalNetworking is present in the installed app.";
constexpr std::string_view publicEndpointHint =
    "Use HTTPS/TLS for public direct endpoints, or use the future Kestrova Relay path; public raw HTTP is "
    "intentionally not allowed.";
constexpr std::string_view generalHint = "Check the Direct LAN endpoint, pairing token, route, and computer origin server status.";

std::string_view trimmedASCIIBlanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: a single letter between two blanks has first and
  // last at 1, giving a length of 1.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::int64_t> integerPiece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The end check makes the whole piece count: for 10a from_chars reads 10 and stops at the a, so
  // there is no value.
  if (error != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return value;
}

bool isPrivateIPv4(std::string_view host) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  // The <= lets the empty piece after a final dot be visited; it has no number and is left out.
  // After the last piece start is size + 1, which ends the loop.
  while (start <= host.size()) {
    const auto dot = std::min(host.find('.', start), host.size());
    if (const auto number = integerPiece(host.substr(start, dot - start))) numbers.push_back(*number);
    start = dot + 1;
  }
  if (numbers.size() != 4) return false;
  const auto a = numbers[0];
  const auto b = numbers[1];
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

std::string DirectLanEndpointErrorPresenter::message(const URLError& error, std::string_view endpoint,
                                                     const std::optional<std::string>& lastKnownPowerState) {
  const bool mayBeAsleep = error.code() == URLErrorCode::timedOut || error.code() == URLErrorCode::cannotConnectToHost;
  // An absent state never equals the text, so without a known state the ordinary message is given.
  if (lastKnownPowerState == "sleeping" && mayBeAsleep) {
    return std::string(macMaySleepMessage) + " Wake the computer, then retry.";
  }
  return message(error, endpoint);
}

std::string DirectLanEndpointErrorPresenter::message(const URLError& error, std::string_view endpoint) {
  // Handled ahead of the switch because this sentence depends on the endpoint. recoveryHint makes
  // the same test, so sentence and hint agree.
  if (error.code() == URLErrorCode::appTransportSecurityRequiresSecureConnection) {
    const std::string_view sentence = isPrivateOrLocalEndpoint(endpoint)
                                          ? "HTTP access to the LAN endpoint was blocked by App Transport Security. "
                                          : "HTTP access to the public computer endpoint was blocked by App Transport Security. ";
    return std::string(sentence) + recoveryHint(error.code(), endpoint);
  }
  std::string sentence;
  switch (error.code()) {
    case URLErrorCode::notConnectedToInternet:
      sentence = "LAN endpoint is unreachable from this iPhone: offline network path. ";
      break;
    case URLErrorCode::cannotConnectToHost:
      sentence = "LAN endpoint refused or did not accept the connection. ";
      break;
    case URLErrorCode::timedOut:
      sentence = "LAN endpoint timed out before responding. ";
      break;
    case URLErrorCode::networkConnectionLost:
      sentence = "LAN endpoint connection was lost during sync. ";
      break;
    default:
      sentence = std::string(error.what()) + " (NSURLErrorDomain " + std::to_string(static_cast<int>(error.code())) + "). ";
      break;
  }
  return sentence + recoveryHint(error.code(), endpoint);
}

std::string DirectLanEndpointErrorPresenter::recoveryHint(URLErrorCode code, std::string_view endpoint) {
  if (code == URLErrorCode::appTransportSecurityRequiresSecureConnection) {
    return std::string(isPrivateOrLocalEndpoint(endpoint) ? localHTTPHint : publicEndpointHint);
  }
  // These four codes are the ones with a sentence of their own in message; a code added to one
  // switch needs a decision in the other.
  switch (code) {
    case URLErrorCode::notConnectedToInternet:
    case URLErrorCode::cannotConnectToHost:
    case URLErrorCode::timedOut:
    case URLErrorCode::networkConnectionLost:
      return std::string(connectivityHint);
    default:
      return std::string(generalHint);
  }
}

bool DirectLanEndpointErrorPresenter::isPrivateOrLocalEndpoint(std::string_view endpoint) {
  const auto url = DirectPairingURL::parse(trimmedASCIIBlanks(endpoint));
  // An endpoint without a usable host counts as public, which selects the HTTPS hint.
  if (!url || !url->host || url->host->empty()) return false;
  std::string host = *url->host;
  // An IPv6 host stands in brackets in a URL; once they are off, [::1] becomes ::1 and can match
  // below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view view = host;
  if (view == "localhost" || view == "::1" || view.ends_with(".local")) return true;
  if (view.starts_with("fe80:") || view.starts_with("fc") || view.starts_with("fd")) return true;
  return isPrivateIPv4(view);
}

std::optional<std::string> DirectLanEndpointErrorPresenter::powerState(const Bytes& statusJSON) {
  try {
    const JsonValue root = JsonParser::parse(textOf(statusJSON));
    return JsonReader(root, JsonFormat{}).decodeIfPresent<std::string>("powerState");
  } catch (const std::exception&) {
    // A failure reads as an unknown state, so a damaged status document costs only the sleep
    // notice.
    return std::nullopt;
  }
}

}  // namespace kestrova
