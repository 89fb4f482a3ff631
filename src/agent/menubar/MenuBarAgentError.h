#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrova {

// How a call of the agent's loopback client failed. It carries no wording for the user (its users
// choose that); what() is the plain form of the case, "unreachable", "httpStatus(409)" or
// `pairingUnavailable("pairing_unavailable: ...")`, for logs. Equal when case and payload are.
class MenuBarAgentError : public std::runtime_error {
 public:
  enum class Case {
    pairingUnavailable,     // a 409 beginning "pairing_unavailable"; text(): the body, trimmed
    httpStatus,             // any other non-2xx status; status(): the code
    tokenMissing,           // no usable LAN token (bearer routes)
    unreachable,            // the request failed in transport
    unauthorized,           // 401
    notSupported,           // 404, 405, or no usable local token (local routes)
    busy,                   // 503
    pairingKeyUnavailable,  // a 409 mentioning "mac_pairing_key_unavailable"
    invalidResponse,        // no URL, no HTTP answer, or a body that does not decode
    notSetUp,               // neither token file exists, so no setup was made
  };

  static MenuBarAgentError pairingUnavailable(std::string text) { return {Case::pairingUnavailable, std::move(text), 0}; }
  static MenuBarAgentError httpStatus(std::int64_t status) { return {Case::httpStatus, {}, status}; }
  static MenuBarAgentError of(Case plainCase) { return {plainCase, {}, 0}; }  // a case without payload

  Case errorCase() const { return case_; }
  const std::string& text() const { return text_; }
  std::int64_t status() const { return status_; }

  static const char* caseName(Case errorCase);

  friend bool operator==(const MenuBarAgentError& left, const MenuBarAgentError& right) {
    return left.case_ == right.case_ && left.text_ == right.text_ && left.status_ == right.status_;
  }

 private:
  MenuBarAgentError(Case errorCase, std::string text, std::int64_t status);

  Case case_;
  std::string text_;
  std::int64_t status_;
};

}  // namespace kestrova
