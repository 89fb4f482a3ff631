#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/pairing/DirectPairingInvitationError.h"
#include "core/pairing/DirectPairingProtocolError.h"

namespace kestrova {

// Every way pairing can fail, as the one English sentence the phone shows (what()).
// Equal when case and payload are equal.
class DirectPairingClientError : public std::exception {
 public:
  enum class Case { invitation, rejected, unreachable, invalidResponse, verification };

  static DirectPairingClientError invitation(const DirectPairingInvitationError& error);
  // The Mac's refusal: a pairing code gone, too many attempts or a code it did not accept have
  // texts of their own; any other code shows the Mac's message, or the code when it sent none.
  static DirectPairingClientError rejected(int status, std::string code, std::string message);
  static DirectPairingClientError unreachable(std::vector<std::string> attempts);
  static DirectPairingClientError invalidResponse(std::string text);
  static DirectPairingClientError verification(const DirectPairingProtocolError& error);

  Case errorCase() const { return case_; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& refusalMessage() const { return refusalMessage_; }
  const std::vector<std::string>& attempts() const { return attempts_; }
  const std::optional<DirectPairingInvitationError>& invitationError() const { return invitationError_; }
  const std::optional<DirectPairingProtocolError>& protocolError() const { return protocolError_; }

  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectPairingClientError& left, const DirectPairingClientError& right) {
    return left.case_ == right.case_ && left.status_ == right.status_ && left.code_ == right.code_ &&
           left.refusalMessage_ == right.refusalMessage_ && left.attempts_ == right.attempts_ &&
           left.invitationError_ == right.invitationError_ && left.protocolError_ == right.protocolError_ &&
           (left.case_ != Case::invalidResponse || left.message_ == right.message_);
  }

 private:
  DirectPairingClientError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
  int status_ = 0;
  std::string code_;
  std::string refusalMessage_;
  std::vector<std::string> attempts_;
  std::optional<DirectPairingInvitationError> invitationError_;
  std::optional<DirectPairingProtocolError> protocolError_;
};

}  // namespace kestrova
