#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/setup/AgentUPnPNetwork.h"

namespace kestrova {

// The network as the agent uses it: SSDP over a UDP socket, HTTP through libcurl.
//
// Everything on the LAN may lie, so two limits hold that a router never needs: a LOCATION is kept
// only when its host is the address that sent the answer (no answer can point us at a third
// host), and a description or SOAP body larger than `maximumBodyBytes` fails the exchange.
class AgentUPnPSystemNetwork final : public AgentUPnPNetwork {
 public:
  static constexpr std::size_t defaultMaximumBodyBytes = 1 << 20;

  std::string multicastHost = "239.255.255.250";  // tests point it at 127.0.0.1
  std::uint16_t multicastPort = 1900;
  std::size_t maximumBodyBytes = defaultMaximumBodyBytes;

  AgentUPnPSystemNetwork() = default;
  AgentUPnPSystemNetwork(std::string host, std::uint16_t port) : multicastHost(std::move(host)), multicastPort(port) {}

  std::vector<std::string> discover(const std::vector<std::string>& searchTargets, double timeoutSeconds) override;
  Response request(const std::string& url, const std::string& method,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::optional<Bytes>& body,
                   double timeoutSeconds) override;

  // The local IPv4 address the system would use toward `host`; none when the host is not a dotted
  // IPv4 address or a step fails.
  static std::optional<std::string> sourceIPv4(const std::string& toward);
};

}  // namespace kestrova
