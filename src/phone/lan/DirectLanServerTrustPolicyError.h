#pragma once

#include <exception>
#include <string>

namespace kestrova {

// A configuration that cannot be trusted as it stands. what() is the English message shown.
class DirectLanServerTrustPolicyError : public std::exception {
 public:
  enum class Case {
    invalidPinnedCertificateSHA256Hex,  // "Invalid HTTPS server certificate SHA-256 pin: <pin as configured>"
    missingPinnedCertificateSHA256Hex,  // "HTTPS endpoint requires a server certificate SHA-256 pin: <endpoint>"
    relayRequiresPairedTransport,       // "The Relay is used only with the paired encrypted transport: <relay>"
  };

  static DirectLanServerTrustPolicyError invalidPinnedCertificateSHA256Hex(const std::string& pin);
  static DirectLanServerTrustPolicyError missingPinnedCertificateSHA256Hex(const std::string& endpoint);
  static DirectLanServerTrustPolicyError relayRequiresPairedTransport(const std::string& relay);

  Case errorCase() const { return case_; }
  // The pin, endpoint URL or relay URL the case carries.
  const std::string& payload() const { return payload_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectLanServerTrustPolicyError& left, const DirectLanServerTrustPolicyError& right) {
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  DirectLanServerTrustPolicyError(Case errorCase, const char* prefix, std::string payload)
      : case_(errorCase), payload_(std::move(payload)), message_(prefix + payload_) {}

  Case case_;
  std::string payload_;
  std::string message_;
};

}  // namespace kestrova
