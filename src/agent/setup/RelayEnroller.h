#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kestrova {

// What the relay service hands a Mac that enrols: its tunnel and the long-lived token from which
// the agent mints its bridge tokens.
struct RelayEnrollment {
  std::string tunnelID;
  std::string enrollToken;

  friend bool operator==(const RelayEnrollment&, const RelayEnrollment&) = default;
};

// The enrolment request as one replaceable operation, so that the setup can be driven without a
// relay service.
struct RelayEnroller {
  // Given the relay base URL and the Mac's device identifier. Throws URLError for a transport
  // failure and AgentSetupError::relayEnrollmentFailed for any answer but a well-formed 201.
  std::function<RelayEnrollment(const std::string& relayBaseURL, const std::string& macDeviceID)> enroll;

  // POST <base>/v2/enroll with {"targetDeviceID": id} as application/json. Only 201 with a JSON
  // object whose "tunnelID" and "enrollToken" are non-empty texts succeeds; no HTTP answer within
  // `timeout` fails with URLError(timedOut), an answer that is not HTTP with status 0, any other
  // status with that status, a malformed 201 with 201.
  static RelayEnroller live(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // <base> with "v2/enroll" appended to its path, one "/" between; any query is kept after the
  // new path. Throws AgentSetupError::relayEnrollmentFailed(0) when `relayBaseURL` is no URL.
  static std::string enrollURL(const std::string& relayBaseURL);
};

}  // namespace kestrova
