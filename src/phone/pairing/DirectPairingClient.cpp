/*
 * Runs one pairing exchange from invitation to the record the phone keeps. The invitation is
 * checked against the injected clock, one request is built from it, and the same bytes go through
 * the injected transport to each address until an answer settles the matter. A 200 must decode,
 * verify and carry a usable date before a configuration is made from it. Failures that let the
 * loop go on are remembered, and decide which error is thrown once the addresses run out.
 */
#include "phone/pairing/DirectPairingClient.h"

#include <optional>

#include "core/pairing/DirectPairErrorResponse.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/relay/DirectRelayURLPath.h"
#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"
#include "platform/json/Json.h"
#include "platform/net/URLComponents.h"

namespace kestrova {
namespace {

// Used with both signs as an inclusive bound on the answer's date. In microseconds it is about
// 2.5e17, which fits a signed 64-bit count.
constexpr std::int64_t maximumPairedAtSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

// The host of an attempt's text, or the whole URL when it has none.
std::string attemptLabel(const std::string& url) {
  const auto components = URLComponents::parse(url);
  if (components && components->host && !components->host->empty()) return components->decodedHost();
  return url;
}

// Makes the error for an answer other than 200. A body that does not decode as an error response,
// such as a plain HTML page, still gives a code: status 503 becomes "http_503" with an empty
// message.
DirectPairingClientError refusal(const DirectLanLoadedResponse& loaded) {
  const int status = loaded.response.statusCode;
  try {
    const auto answer = Json::decode<DirectPairErrorResponse>(textOf(loaded.body), JsonFormat{});
    return DirectPairingClientError::rejected(status, answer.error, answer.message);
  } catch (const std::exception&) {
    return DirectPairingClientError::rejected(status, "http_" + std::to_string(status), "");
  }
}

}  // namespace

DirectPairingClient::Transport DirectPairingClient::pinnedTransport() {
  return [](const DirectLanURLRequest& request, const Bytes& body, const DirectLanServerTrustPolicy& trustPolicy) {
    return DirectLanPinnedHTTPSDataLoader::responseData(request, body, trustPolicy);
  };
}

std::string DirectPairingClient::pairURL(const std::string& base) {
  auto components = URLComponents::parse(base);
  if (components) {
    // Slashes are trimmed on both parts and put back singly, so a base path "/api/" gives
    // "/api/kestrova/v2/pair" and an empty one gives "/kestrova/v2/pair".
    const std::string basePath(DirectRelayURLPath::trimmedSlashes(components->percentEncodedPath));
    components->percentEncodedPath =
        "/" + (basePath.empty() ? "" : basePath + "/") + std::string(DirectRelayURLPath::trimmedSlashes(pairPath));
    components->percentEncodedQuery.reset();
    if (auto url = components->string()) return *url;
  }
  // Reached when the base does not parse or cannot be put together again. Trailing slashes go
  // first because pairPath brings its own leading one.
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(pairPath);
}

DirectPairingClient::DirectPairingClient(double lanTimeout, double publicTimeout, std::function<Date()> now,
                                         Transport transport)
    : lanTimeout_(lanTimeout), publicTimeout_(publicTimeout), now_(std::move(now)), transport_(std::move(transport)) {}

// Only DirectPairingInvitationError is translated into the client's own error; an exception of
// another type passes through unchanged.
DirectPairingInvitation DirectPairingClient::invitation(std::string_view text) const {
  try {
    auto decoded = DirectPairingInvitation::decode(text);
    decoded.validate(now_());
    return decoded;
  } catch (const DirectPairingInvitationError& error) {
    throw DirectPairingClientError::invitation(error);
  }
}

DirectPairedMacConfiguration DirectPairingClient::pair(std::string_view invitationText, const DeviceID& deviceID,
                                                       std::string_view displayName, PlatformKind platform,
                                                       ByteView clientPrivateKeyRawRepresentation) const {
  return pair(invitation(invitationText), deviceID, displayName, platform, clientPrivateKeyRawRepresentation);
}

DirectPairedMacConfiguration DirectPairingClient::pair(const DirectPairingInvitation& invitation, const DeviceID& deviceID,
                                                       std::string_view displayName, PlatformKind platform,
                                                       ByteView clientPrivateKeyRawRepresentation) const {
  try {
    // Checked even when invitation() has just done so: a caller may have decoded the invitation
    // earlier and held it until it expired.
    invitation.validate(now_());
  } catch (const DirectPairingInvitationError& error) {
    throw DirectPairingClientError::invitation(error);
  }
  // Made once, before the loop, so that each address receives identical bytes and verify() below
  // compares the answer with the very request that was sent. An unusable private key also fails
  // here, before any traffic.
  const auto request = DirectPairRequest::make(invitation, deviceID, displayName, platform, clientPrivateKeyRawRepresentation);
  const Bytes body = bytesOf(Json::encode(request, DirectPairRequest::jsonFormat()));
  const std::string pin = invitation.tlsCertificateSHA256Hex();
  const DirectLanServerTrustPolicy trustPolicy{pin};
  const auto endpoints = invitation.orderedEndpoints();

  // Holds the latest HTTP failure that did not end the loop; a later one replaces it.
  std::optional<DirectPairingClientError> lastError;
  std::vector<std::string> attempts;
  for (const auto& endpoint : endpoints) {
    DirectLanURLRequest attempt;
    attempt.url = pairURL(endpoint.url);
    attempt.ignoresLocalCacheData = true;
    // Chosen per endpoint, so the wait for an unreachable lan address can differ from the one for
    // a public address.
    attempt.timeoutInterval = endpoint.kind == DirectPairingEndpointKind::lan ? lanTimeout_ : publicTimeout_;
    attempt.httpMethod = "POST";
    attempt.setValue("Content-Type", "application/json");

    DirectLanLoadedResponse loaded;
    try {
      loaded = transport_(attempt, body, trustPolicy);
    } catch (const std::exception& error) {
      // The path and query stay out of the label when the URL has a host, which keeps the text
      // shown to the user short.
      attempts.push_back(attemptLabel(endpoint.url) + ": " + error.what());
      continue;
    }
    const int status = loaded.response.statusCode;
    // From here each path returns or throws, so a bad answer with status 200 is never followed by
    // a try at the next address.
    if (status == 200) {
      std::optional<DirectPairResponse> answer;
      try {
        answer = Json::decode<DirectPairResponse>(textOf(loaded.body), JsonFormat{});
      } catch (const std::exception&) {
        throw DirectPairingClientError::invalidResponse("undecodable body");
      }
      try {
        // Must come before any field of the answer is used: the date, session and display name
        // below are taken only from an answer that passed against the invitation's identity key.
        answer->verify(request, invitation.macIdentityPublicKey);
      } catch (const DirectPairingProtocolError& error) {
        throw DirectPairingClientError::verification(error);
      }
      // A date beyond what a Date holds would overflow its microseconds.
      if (answer->pairedAt < -maximumPairedAtSeconds || answer->pairedAt > maximumPairedAtSeconds) {
        throw DirectPairingClientError::invalidResponse("pairedAt out of range");
      }
      // Filled by position. The keys and the pin come from the invitation, not the answer, and the
      // endpoint stored is the base URL without the pair path. An empty name in the answer falls
      // back to the invitation's.
      return DirectPairedMacConfiguration{
          invitation.macDeviceID,
          answer->macDisplayName.empty() ? invitation.macDisplayName : answer->macDisplayName,
          endpoints,
          endpoint.url,
          pin,
          invitation.macAgreementPublicKey,
          invitation.macIdentityPublicKey,
          DirectTransportSessionID(answer->sessionID),
          deviceID,
          dates::fromWholeSeconds(answer->pairedAt),
      };
    }
    // A 404 ends the pairing at once, whereas a 503, or a 204 or 302 handed back by the transport,
    // is noted and the next address is tried.
    if (status >= 400 && status <= 499) throw refusal(loaded);
    lastError = refusal(loaded);
    attempts.push_back(attemptLabel(endpoint.url) + ": HTTP " + std::to_string(status));
  }
  // An HTTP answer outranks transport failures whatever their order: a 503 followed by a time-out
  // throws the refusal for 503. The unreachable error is left for the case where no address gave a
  // response, or where the invitation listed none.
  if (lastError) throw *lastError;
  throw DirectPairingClientError::unreachable(std::move(attempts));
}

}  // namespace kestrova
