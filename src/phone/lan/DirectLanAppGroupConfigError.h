#pragma once

#include <exception>
#include <string>

namespace kestrova {

// An incomplete or malformed pairing in the app group. what() is the message the phone shows.
class DirectLanAppGroupConfigError : public std::exception {
 public:
  enum class Case {
    missingAppGroupDefaults,      // "Missing Kestrova app group defaults: <app group>"
    invalidEndpoint,              // "Invalid computer endpoint URL: <text>"
    privateKeyUnavailable,        // "iPhone Direct private key is unavailable: <key store message>"
    invalidRelayBaseURL,          // "Invalid Relay base URL: <text>"
    missingBearerToken,           // "Missing computer pairing token"
    missingEncryptedSessionID,    // "Missing encrypted Direct session ID"
    missingMacDeviceID,           // "Missing computer device ID"
    missingClientDeviceID,        // "Missing iPhone device ID; pair this iPhone with the computer again"
    invalidClientPrivateKey,      // "Invalid iPhone Direct private key"
    invalidMacPublicKey,          // "Invalid computer Direct public key"
    invalidMacIdentityPublicKey,  // "Invalid computer identity public key"
    missingRelayBaseURL,          // "Relay base URL is required when Relay tunnel ID is set"
    missingRelayTunnelID,         // "Relay tunnel ID is required when Relay base URL is set"
    missingRelayTargetDeviceID,   // "Relay target computer device ID is required"
  };

  static DirectLanAppGroupConfigError missingAppGroupDefaults(const std::string& appGroupIdentifier);
  static DirectLanAppGroupConfigError invalidEndpoint(const std::string& text);
  static DirectLanAppGroupConfigError privateKeyUnavailable(const std::string& description);
  static DirectLanAppGroupConfigError invalidRelayBaseURL(const std::string& text);
  // The cases without a payload.
  static DirectLanAppGroupConfigError of(Case errorCase);

  Case errorCase() const { return case_; }
  const std::string& payload() const { return payload_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectLanAppGroupConfigError& left, const DirectLanAppGroupConfigError& right) {
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  DirectLanAppGroupConfigError(Case errorCase, std::string payload, std::string message)
      : case_(errorCase), payload_(std::move(payload)), message_(std::move(message)) {}

  Case case_;
  std::string payload_;
  std::string message_;
};

}  // namespace kestrova
