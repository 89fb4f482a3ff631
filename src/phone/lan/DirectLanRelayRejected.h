#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kestrova {

// A request on the relay route that the relay or the Mac refused (not a broken connection): ends
// the route choice, since another route would not change the answer. Carries the token the request
// used, so that a 401 can be told apart from a token that was renewed meanwhile. The route
// executor's callers never see it: it is unwrapped to `underlying`.
class DirectLanRelayRejected : public std::exception {
 public:
  DirectLanRelayRejected(std::exception_ptr underlying, std::optional<std::string> relayAccessToken)
      : underlying_(std::move(underlying)), relayAccessToken_(std::move(relayAccessToken)) {}

  const std::exception_ptr& underlying() const { return underlying_; }
  const std::optional<std::string>& relayAccessToken() const { return relayAccessToken_; }
  const char* what() const noexcept override { return "The relay refused the request"; }

 private:
  std::exception_ptr underlying_;
  std::optional<std::string> relayAccessToken_;
};

}  // namespace kestrova
