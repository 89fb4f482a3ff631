#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportSessionID.h"

namespace kestrova {

// Header names in lower case (as a parsed request keeps them) -> value.
using LowerCaseHeaders = std::map<std::string, std::string>;

// The transport facts a "direct-v1" request states in clear, so the receiver can pick the settings
// and the expected context before it reads the sealed body.
struct DirectTransportRequestHeaders {
  DirectTransportSessionID sessionID;
  DeviceID senderDeviceID;     // the phone
  DeviceID recipientDeviceID;  // the computer
  std::uint64_t sequenceNumber = 0;

  // Checks in this order, the first failure thrown as DirectTransportHeaderError:
  // "X-Kestrova-Transport" present and exactly "direct-v1", then the session, sender and recipient
  // headers present and not empty (missingHeader with the header's name as written); then
  // "X-Kestrova-Sequence" a plain unsigned 64-bit decimal (invalidSequence with the text received,
  // empty when absent).
  static DirectTransportRequestHeaders parse(const LowerCaseHeaders& headers);

  friend bool operator==(const DirectTransportRequestHeaders&, const DirectTransportRequestHeaders&) = default;
};

// A header that a "direct-v1" request lacks or states wrongly. what() is the message the system shows.
class DirectTransportHeaderError : public std::exception {
 public:
  enum class Case {
    missingHeader,    // "Missing direct transport header: <name>"
    invalidSequence,  // "Invalid direct transport sequence: <value>"
  };

  static DirectTransportHeaderError missingHeader(const std::string& name);
  static DirectTransportHeaderError invalidSequence(const std::string& value);

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  DirectTransportHeaderError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

// Whether "X-Kestrova-Transport" is exactly "direct-v1".
bool requestsDirectTransport(const LowerCaseHeaders& headers);

// The value of a header named in any letter case, or nullptr.
const std::string* requestHeader(const LowerCaseHeaders& headers, std::string_view name);

}  // namespace kestrova
