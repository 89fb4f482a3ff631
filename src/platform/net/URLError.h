#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

// The URL-loading error codes callers classify transport failures by; curl, socket and TLS errors
// map onto them.
enum class URLErrorCode : int {
  unknown = -1,
  cancelled = -999,
  badURL = -1000,
  timedOut = -1001,
  unsupportedURL = -1002,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  notConnectedToInternet = -1009,
  badServerResponse = -1011,
  cannotParseResponse = -1017,
  appTransportSecurityRequiresSecureConnection = -1022,  // plain HTTP to a host off the local network
  cannotDecodeContentData = -1016,
  fileDoesNotExist = -1100,
  dataLengthExceedsMaximum = -1103,
  secureConnectionFailed = -1200,
};

// A failed HTTP request. what() is a one-line English description of the failure.
class URLError : public std::runtime_error {
 public:
  URLError(URLErrorCode code, const std::string& description) : std::runtime_error(description), code_(code) {}
  URLErrorCode code() const { return code_; }

 private:
  URLErrorCode code_;
};

}  // namespace kestrova
