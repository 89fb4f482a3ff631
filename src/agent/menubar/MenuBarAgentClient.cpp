/*
 * Turns the tray's calls into HTTP exchanges with the agent, and the answers into typed values or
 * a MenuBarAgentError. Every exchange goes through send(), which reads the token, builds the
 * request, maps transport errors and has check() judge the status. Where a result is expected, the
 * body then goes through decodeAnswer(). Only status() may need a second exchange, and it relies
 * on the exact error case the first one threw. The calls are const and keep nothing between them,
 * so a replaced token file counts from the next call on.
 */
#include "agent/menubar/MenuBarAgentClient.h"

#include <filesystem>

#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/unicode/UnicodeText.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {

namespace {

// Request bodies in the plain form: compact, keys sorted, "/" bare.
const JsonFormat& requestFormat() {
  // Built on first use; the language initialises a local static once even when several threads
  // arrive together.
  static const JsonFormat format;
  return format;
}

template <class T>
T decodeAnswer(const Bytes& body) {
  // Whatever the decoding throws becomes invalidResponse, which keeps the promise that callers
  // meet MenuBarAgentError and nothing else.
  try {
    return Json::decode<T>(textOf(body), MenuBarAgentStatus::jsonFormat());
  } catch (const std::exception&) {
    throw MenuBarAgentError::of(MenuBarAgentError::Case::invalidResponse);
  }
}

struct PayloadAnswer {
  std::string payload;
};

PayloadAnswer decodeJson(const JsonReader& reader, JsonTag<PayloadAnswer>) {
  return {reader.decode<std::string>("payload")};
}

}  // namespace

MenuBarAgentClient::MenuBarAgentClient(MenuBarConfiguration configuration,
                                       std::shared_ptr<const BlockingHTTPClient> session)
    : configuration_(std::move(configuration)), session_(std::move(session)) {}

std::optional<std::string> MenuBarAgentClient::readToken(const std::filesystem::path& file) {
  std::optional<std::string> contents;
  // A file that cannot be read is treated like a missing one here; send() looks at which files
  // exist to choose the error.
  try {
    contents = WholeFile::readIfExists(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!contents || !UnicodeText::isWellFormedUtf8(*contents)) return std::nullopt;
  // The token is put into a header line as it stands, where the line end that editors leave in a
  // file must not appear.
  std::string token = WhitespaceText::trimmed(*contents);
  if (token.empty()) return std::nullopt;
  return token;
}

// The result is the caller's own `body` by reference, so it is valid only as long as that object
// lives.
const Bytes& MenuBarAgentClient::check(int status, const Bytes& body) {
  if (status >= 200 && status <= 299) return body;
  switch (status) {
    case 401: throw MenuBarAgentError::of(MenuBarAgentError::Case::unauthorized);
    case 404:
    case 405: throw MenuBarAgentError::of(MenuBarAgentError::Case::notSupported);
    case 503: throw MenuBarAgentError::of(MenuBarAgentError::Case::busy);
    case 409: {
      const std::string text = UnicodeText::wellFormedUtf8(textOf(body));
      // This test comes first and looks anywhere in the text, so "pairing_unavailable:
      // mac_pairing_key_unavailable" is reported as pairingKeyUnavailable. A 409 that matches
      // neither test leaves the switch and becomes httpStatus(409).
      if (text.find("mac_pairing_key_unavailable") != std::string::npos) {
        throw MenuBarAgentError::of(MenuBarAgentError::Case::pairingKeyUnavailable);
      }
      if (text.starts_with("pairing_unavailable")) {
        throw MenuBarAgentError::pairingUnavailable(WhitespaceText::trimmed(text));
      }
      break;
    }
    default: break;
  }
  throw MenuBarAgentError::httpStatus(status);
}

std::string MenuBarAgentClient::escapedPathSegment(std::string_view segment) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char character : segment) {
    // Where char is signed, a byte such as 0xC3 would be negative and its shifted value no index
    // into hexDigits. As unsigned, its halves are 12 and 3, which gives "%C3".
    const auto byte = static_cast<unsigned char>(character);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-';
    if (kept) {
      escaped += character;
    } else {
      escaped += '%';
      escaped += hexDigits[byte >> 4];
      escaped += hexDigits[byte & 0xf];
    }
  }
  return escaped;
}

Bytes MenuBarAgentClient::send(const std::string& path, const std::string& method, bool local,
                               const std::optional<Bytes>& body, std::chrono::milliseconds timeout) const {
  const auto token = readToken(local ? configuration_.localTokenFile : configuration_.lanTokenFile);
  if (!token) {
    // Neither token file: the setup never ran here, which is not the same as a token gone missing.
    std::error_code ignored;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // existing.
    if (!std::filesystem::exists(configuration_.lanTokenFile, ignored) &&
        !std::filesystem::exists(configuration_.localTokenFile, ignored)) {
      throw MenuBarAgentError::of(MenuBarAgentError::Case::notSetUp);
    }
    // For a local route this must be notSupported, because that is the case on which status() goes
    // on to the LAN route and its other token.
    throw MenuBarAgentError::of(local ? MenuBarAgentError::Case::notSupported : MenuBarAgentError::Case::tokenMissing);
  }

  BlockingHTTPRequest request;
  request.method = method;
  request.url = "http://" + configuration_.agentHost + ":" + std::to_string(configuration_.agentHTTPPort) + path;
  request.timeout = timeout;
  if (local) {
    request.headers.emplace_back("X-Kestrova-Local-Token", *token);
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  // A POST without a body goes out with no Content-Type, and a body given with any other method is
  // not sent.
  if (method == "POST" && body) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  }

  BlockingHTTPResponse response;
  try {
    response = session_->send(request);
  } catch (const URLError& error) {
    // A URL the client cannot use says nothing about whether the agent is running, so it is kept
    // apart from unreachable.
    if (error.code() == URLErrorCode::badURL || error.code() == URLErrorCode::unsupportedURL) {
      throw MenuBarAgentError::of(MenuBarAgentError::Case::invalidResponse);
    }
    throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable);
  }
  // Throws for anything but 2xx, so the return below is reached only on success. The body needs an
  // explicit move there, since a member of a local is not moved on its own.
  check(response.status, response.body);
  return std::move(response.body);
}

MenuBarAgentStatus MenuBarAgentClient::status() const {
  Bytes body;
  try {
    body = send("/kestrova/local/status", "GET", true, std::nullopt, requestTimeout);
  } catch (const MenuBarAgentError& error) {
    // Only notSupported leads to the LAN route, be it from a 404, a 405 or a missing local token.
    // Errors such as unreachable, busy or notSetUp are passed on unchanged, without a second
    // request.
    if (error.errorCase() != MenuBarAgentError::Case::notSupported) throw;
    body = send("/kestrova/v2/status", "GET", false, std::nullopt, requestTimeout);
  }
  return decodeAnswer<MenuBarAgentStatus>(body);
}

AgentLocalOverviewPayload MenuBarAgentClient::overview() const {
  return decodeAnswer<AgentLocalOverviewPayload>(send("/kestrova/local/overview", "GET", true, std::nullopt, requestTimeout));
}

std::string MenuBarAgentClient::pairingPayload() const {
  auto answer = decodeAnswer<PayloadAnswer>(
      send("/kestrova/local/pairing/payload", "POST", true, std::nullopt, requestTimeout));
  if (answer.payload.empty()) throw MenuBarAgentError::of(MenuBarAgentError::Case::invalidResponse);
  return std::move(answer.payload);
}

AgentPairingIssuedInvitation MenuBarAgentClient::pairingInvite(const std::vector<std::string>& publicHosts) const {
  AgentPairingInviteRequest request;
  // With no hosts the field is left at its default instead of being set to an empty list.
  if (!publicHosts.empty()) request.publicHosts = publicHosts;
  const Bytes body = bytesOf(Json::encode(request, requestFormat()));
  auto invitation =
      decodeAnswer<AgentPairingIssuedInvitation>(send("/kestrova/local/pairing/invite", "POST", true, body, requestTimeout));
  if (invitation.payload.empty()) throw MenuBarAgentError::of(MenuBarAgentError::Case::invalidResponse);
  return invitation;
}

// Escaping keeps the ID a single path segment: "a/b" is sent as "a%2Fb" and cannot lead to another
// route.
AgentPairingInviteStatus MenuBarAgentClient::pairingInviteStatus(const std::string& inviteID) const {
  return decodeAnswer<AgentPairingInviteStatus>(send("/kestrova/local/pairing/invites/" + escapedPathSegment(inviteID),
                                                     "GET", true, std::nullopt, requestTimeout));
}

std::vector<AgentPairedDevicePayload> MenuBarAgentClient::devices() const {
  return decodeAnswer<std::vector<AgentPairedDevicePayload>>(
      send("/kestrova/local/devices", "GET", true, std::nullopt, requestTimeout));
}

// The answer's body is dropped; returning without an exception is the sign of success.
void MenuBarAgentClient::revoke(const std::string& deviceID) const {
  const Bytes body = bytesOf(Json::encode(AgentRevokeDeviceRequest{deviceID}, requestFormat()));
  send("/kestrova/local/devices/revoke", "POST", true, body, requestTimeout);
}

// This is a LAN route, so when only the LAN token is missing the call fails with tokenMissing
// rather than notSupported.
void MenuBarAgentClient::refreshSnapshot() const {
  send("/kestrova/v1/snapshot/refresh", "POST", false, std::nullopt, refreshTimeout);
}

}  // namespace kestrova
