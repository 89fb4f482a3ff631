/*
 * Finds routers on the LAN by an SSDP search that yields description URLs, and carries out single
 * blocking HTTP exchanges with whatever URL the caller passes. Both convert their timeout through
 * the same clamped helper. The multicast fields are read at each search and the body limit at each
 * request, so a change to them takes effect on the next call.
 */
#include "agent/setup/AgentUPnPSystemNetwork.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agent/setup/AgentUPnPPortMapper.h"
#include "platform/net/BlockingHTTPClient.h"
#include "platform/net/LocalSourceAddress.h"
#include "platform/net/SSDPSearch.h"
#include "platform/net/URLComponents.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

// Seconds as whole milliseconds, never negative and never past a day (a settings mistake must not
// overflow the conversion).
std::chrono::milliseconds milliseconds(double seconds) {
  // The negated comparison also catches NaN, for which `>` is false, and turns it into 0.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // The clamp has to come before the cast: 2.5 gives 2500 ms, and 1e12 gives 86,400,000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 86'400.0) * 1000));
}

}  // namespace

std::vector<std::string> AgentUPnPSystemNetwork::discover(const std::vector<std::string>& searchTargets,
                                                          double timeoutSeconds) {
  SSDPSearch::Options options;
  options.destinationHost = multicastHost;
  options.destinationPort = multicastPort;
  options.searchTargets = searchTargets;
  options.listenFor = milliseconds(timeoutSeconds);
  std::vector<std::string> locations;
  for (const auto& answer : SSDPSearch::search(options)) {
    const auto location = AgentUPnPPortMapper::ssdpLocation(UnicodeText::wellFormedUtf8(answer.text));
    if (!location) continue;
    const auto parts = URLComponents::parse(*location);
    // This compares texts, so a LOCATION with a host name is dropped even if that name resolves to
    // the sender.
    if (!parts || parts->decodedHost() != answer.senderAddress) continue;
    // Repeated answers with the same URL keep only the first, in order of arrival.
    if (std::find(locations.begin(), locations.end(), *location) == locations.end()) locations.push_back(*location);
  }
  return locations;
}

AgentUPnPNetwork::Response AgentUPnPSystemNetwork::request(const std::string& url, const std::string& method,
                                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                                           const std::optional<Bytes>& body, double timeoutSeconds) {
  BlockingHTTPRequest exchange;
  exchange.method = method;
  exchange.url = url;
  exchange.headers = headers;
  exchange.body = body;
  exchange.timeout = milliseconds(timeoutSeconds);
  auto result = BlockingHTTPClient(BlockingHTTPClient::Settings{maximumBodyBytes}).send(exchange);
  return Response{result.status, std::move(result.body)};
}

std::optional<std::string> AgentUPnPSystemNetwork::sourceIPv4(const std::string& toward) {
  return LocalSourceAddress::ipv4Toward(toward);
}

}  // namespace kestrova
