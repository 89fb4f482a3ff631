#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kestrova {

// Why the coordinator could not issue an invitation. what() is the sentence the tray shows; code()
// the word the local invitation route puts before it.
class AgentPairingIssueError : public std::exception {
 public:
  enum class Case { invalid, httpsUnavailable, noEndpoints };

  // "pairing invite could not be built: " + the encoder's message.
  static AgentPairingIssueError invalid(const std::string& description);
  static AgentPairingIssueError httpsUnavailable();
  static AgentPairingIssueError noEndpoints();

  Case errorCase() const { return case_; }
  // "pairing_invalid", "pairing_https_unavailable" or "pairing_no_endpoints".
  std::string_view code() const;
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const AgentPairingIssueError& left, const AgentPairingIssueError& right) {
    return left.case_ == right.case_ && left.message_ == right.message_;
  }

 private:
  AgentPairingIssueError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace kestrova
