#pragma once

#include <exception>
#include <string>

namespace kestrova {

// Failures of the power layers (logind over the system bus).
class PowerError : public std::exception {
 public:
  enum class Case {
    unavailable,  // "logind unavailable: <reason>" (no bus, no logind, or built without sd-bus)
    callFailed,   // "logind <call> failed: <reason>"
  };

  static PowerError unavailable(std::string reason) {
    return PowerError(Case::unavailable, "logind unavailable: " + reason);
  }
  static PowerError callFailed(const std::string& call, const std::string& reason) {
    return PowerError(Case::callFailed, "logind " + call + " failed: " + reason);
  }

  Case errorCase() const { return case_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  PowerError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace kestrova
