#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrova {

// The error of relay token minting and of the relay credential manager. what() is the description
// the status documents and the relay-credentials route show. Equal when case and payload are equal.
class AgentRelayCredentialError : public std::exception {
 public:
  enum class Case { workerRejected, transport, writeFailed, noBridgeToken, invalidWorkerResponse };

  // "relay token request rejected: HTTP <status>[ <error>]"
  static AgentRelayCredentialError workerRejected(std::int64_t status, std::optional<std::string> error);
  // "relay token request failed: <detail>"
  static AgentRelayCredentialError transport(std::string detail);
  // "could not store the relay bridge token: <detail>"
  static AgentRelayCredentialError writeFailed(std::string detail);
  // "no relay bridge token (enrollment pending)"
  static AgentRelayCredentialError noBridgeToken();
  // "relay token response is invalid"
  static AgentRelayCredentialError invalidWorkerResponse();

  Case errorCase() const { return case_; }
  std::int64_t status() const { return status_; }                  // workerRejected
  const std::optional<std::string>& errorCode() const { return code_; }  // workerRejected
  const std::string& detail() const { return detail_; }            // transport, writeFailed
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const AgentRelayCredentialError& left, const AgentRelayCredentialError& right) {
    return left.case_ == right.case_ && left.status_ == right.status_ && left.code_ == right.code_ &&
           left.detail_ == right.detail_;
  }

 private:
  AgentRelayCredentialError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}

  Case case_;
  std::string description_;
  std::int64_t status_ = 0;
  std::optional<std::string> code_;
  std::string detail_;
};

}  // namespace kestrova
