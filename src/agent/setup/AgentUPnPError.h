#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrova {

// A failure of the port mapper's conversation with the router. Each case renders one fixed English
// message, which becomes the status's "lastError" and the text of the failure line. Transport
// failures are not of this type: they stay URLError.
class AgentUPnPError : public std::exception {
 public:
  enum class Case {
    noWANService,            // "<count> SSDP responder(s), but none offers WANIPConnection/WANPPPConnection"
    descriptionUnavailable,  // "UPnP device description unavailable: <text>"
    soapFault,               // "<action> refused (error <code or ?>[: <description>])"
    noLANAddress,            // fixed text
    noGateway,               // fixed text
  };

  static AgentUPnPError noWANService(std::int64_t locationCount);
  static AgentUPnPError descriptionUnavailable(std::string text);
  static AgentUPnPError soapFault(std::string action, std::optional<std::string> code,
                                  std::optional<std::string> description);
  static AgentUPnPError noLANAddress();
  static AgentUPnPError noGateway();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const AgentUPnPError& left, const AgentUPnPError& right) {
    return left.case_ == right.case_ && left.message_ == right.message_;
  }

 private:
  AgentUPnPError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;  // carries the payload, so equal messages mean equal payloads
};

}  // namespace kestrova
