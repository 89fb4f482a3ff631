#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// Failures of one exchange with the agent on the phone side: the way there, the answer's status
// and form, and time limits. Equal when the case and, for httpStatus, the status are equal.
// what() is the text the phone shows for the failure.
class V3TransportError : public std::exception {
 public:
  enum class Case {
    httpStatus,          // a status no other case covers; 0 when the answer was not HTTP
    needsRepair,         // the pairing lacks the keys or settings an exchange needs
    originTooOld,        // the agent answered 404 to hello
    upgradeRequired,     // the agent answered 426
    unauthorized,        // a 401 other than a replay refusal, or the relay refused the phone
    replayed,            // the agent refused the request as one it had already seen
    relayQuotaExceeded,  // the relay answered 429
    unsignedResponse,    // the answer was not a signed envelope
    responseTooLarge,    // the answer grew past the size cap
    timedOut,            // a time limit passed, or no route could be reached
    noRoute,             // there was no route to try at all
  };

  explicit V3TransportError(Case errorCase);
  static V3TransportError httpStatus(std::int64_t status);

  Case errorCase() const { return case_; }
  // The HTTP status of an httpStatus failure; 0 for every other case.
  std::int64_t status() const { return status_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const V3TransportError& left, const V3TransportError& right) {
    return left.case_ == right.case_ && left.status_ == right.status_;
  }

 private:
  V3TransportError(Case errorCase, std::int64_t status);

  Case case_;
  std::int64_t status_;
  std::string description_;
};

}  // namespace kestrova
