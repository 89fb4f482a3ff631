#pragma once

#include <optional>
#include <string>

namespace kestrova {

// Secure storage of one relay access token.
class DirectRelayTokenStoring {
 public:
  virtual ~DirectRelayTokenStoring() = default;
  // The stored token, or nothing; throws on a storage failure.
  virtual std::optional<std::string> readRelayToken() const = 0;
  // Stores the token, replacing any earlier one; throws on failure.
  virtual void writeRelayToken(const std::string& token) const = 0;
  // Removes the token; a token that is not there is no failure.
  virtual void deleteRelayToken() const = 0;
};

}  // namespace kestrova
