#pragma once

#include <exception>
#include <string>

namespace kestrova {

// One broken rule found by a behaviour check. Thrown by a check's body (with an empty `check`) and
// returned by V3BehaviorCheck::run, which fills in the check's name.
struct V3BehaviorFailure : std::exception {
  std::string check;
  std::string message;

  explicit V3BehaviorFailure(std::string failureMessage, std::string checkName = {})
      : check(std::move(checkName)), message(std::move(failureMessage)) {}

  // "<check>: <message>", also when `check` is empty.
  std::string description() const { return check + ": " + message; }
  const char* what() const noexcept override { return message.c_str(); }

  friend bool operator==(const V3BehaviorFailure& left, const V3BehaviorFailure& right) {
    return left.check == right.check && left.message == right.message;
  }
};

}  // namespace kestrova
