#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// The error of the first-run setup and the run configuration. The message is the text the user
// sees (and what the agent prints after "KestrovaAgent error: ").
class AgentSetupError : public std::exception {
 public:
  enum class Case {
    opensslFailed,             // "Could not create the security certificate (<step>)."
    unsupportedConfigVersion,  // "The settings file is from a newer version (<version>)."
    relayEnrollmentFailed,     // "The relay did not accept this computer (HTTP <status>)."
    identityUnreadable,        // "The security certificate could not be read."
    privateKeyInArguments,     // a run configuration may not carry a raw private key
    serviceRegistrationFailed, // "The background service could not be registered: <systemctl's message>."
  };

  static AgentSetupError opensslFailed(std::string step);
  static AgentSetupError unsupportedConfigVersion(std::int64_t version);
  static AgentSetupError relayEnrollmentFailed(std::int64_t status);  // 0 when there was no answer
  static AgentSetupError identityUnreadable();
  static AgentSetupError privateKeyInArguments();
  // `status`: systemctl's exit status, -1 when it could not be started; `systemctlMessage`: what
  // it said on its standard error, which the message carries in place of the status when given.
  static AgentSetupError serviceRegistrationFailed(std::string step, int status, std::string systemctlMessage = {});

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const AgentSetupError& left, const AgentSetupError& right) {
    return left.case_ == right.case_ && left.message_ == right.message_;
  }

 private:
  AgentSetupError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace kestrova
