#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/relay/RelayMintedToken.h"
#include "platform/net/URLLoader.h"

namespace kestrova {

// Asks the relay service for a token. The seam the credential manager mints through.
class AgentRelayTokenMinter {
 public:
  virtual ~AgentRelayTokenMinter() = default;

  // A token of `scope` ("bridge" or "relay"), asked for `ttlSeconds` when given (else the service
  // chooses), authorised by `credential` (an enrolment or bridge token). Throws
  // AgentRelayCredentialError.
  virtual RelayMintedToken mint(const std::string& scope, std::optional<std::int64_t> ttlSeconds,
                                const std::string& credential) = 0;
};

// The relay service's token endpoint, POST <base path>/v2/tunnels/<tunnel>/tokens, with the
// credential in "X-Kestrova-Relay-Bridge-Authorization: Bearer <credential>" (never
// "Authorization") and the body {"scope":...[,"ttlSeconds":N]}. Only a 200 whose scope and tunnel
// are the ones asked for and whose token is not empty is accepted; any other status is a rejection
// carrying the service's "error" code when its body has one. No state of its own: thread-safe.
class AgentRelayWorkerClient final : public AgentRelayTokenMinter {
 public:
  static constexpr std::chrono::seconds requestTimeout{30};
  // How long mint() waits for the answer before it cancels the request.
  static constexpr std::chrono::seconds answerWait{35};

  // `loader`: none builds one of the client's own (no cookies, no cache, no proxy).
  AgentRelayWorkerClient(std::string relayBaseURL, std::string tunnelID, std::shared_ptr<URLLoader> loader = {});

  // The endpoint's URL: the base URL's scheme, user, host and port, its path without the slashes at
  // either end, then "v2/tunnels", the tunnel as one percent-encoded segment and "tokens"; no query.
  // Throws AgentRelayCredentialError::transport("invalid relay URL <base>") for a scheme other than
  // http(s), no host, or http to a host that is not loopback (a token in clear on the network).
  std::string tokensURL() const;

  RelayMintedToken mint(const std::string& scope, std::optional<std::int64_t> ttlSeconds,
                        const std::string& credential) override;

  const std::string& relayBaseURL() const { return relayBaseURL_; }
  const std::string& tunnelID() const { return tunnelID_; }

 private:
  const std::string relayBaseURL_;
  const std::string tunnelID_;
  const std::shared_ptr<URLLoader> loader_;
};

}  // namespace kestrova
