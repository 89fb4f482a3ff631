/*
 * Builds each kind of pairing error together with the sentence the phone shows. Each factory
 * composes the message first and then fills just the payload fields that belong to its case; the
 * others keep their defaults, which the equality operator relies on when it compares them all.
 */
#include "phone/pairing/DirectPairingClientError.h"

namespace kestrova {

DirectPairingClientError DirectPairingClientError::invitation(const DirectPairingInvitationError& error) {
  DirectPairingClientError result(Case::invitation, error.message());
  result.invitationError_ = error;
  return result;
}

DirectPairingClientError DirectPairingClientError::rejected(int status, std::string code, std::string message) {
  std::string text;
  // Known codes are tested before the message, so their fixed wording wins over whatever the Mac
  // sent; the Mac's own text is still kept in refusalMessage.
  if (code == "pairing_code_expired" || code == "pairing_code_used" || code == "pairing_code_unavailable") {
    text = "This pairing code is no longer valid. Show a new code on the computer and scan again.";
  } else if (code == "pairing_attempts_exceeded") {
    text = "Too many failed attempts. Show a new code on the computer and scan again.";
  } else if (code == "pairing_code_invalid") {
    text = "The computer did not accept this pairing code. Show a new code on the computer and scan again.";
  } else if (!message.empty()) {
    text = message;
  } else {
    text = "The computer refused pairing (" + code + ").";
  }
  // The text holds its own copy by now, so code and message can be moved from below.
  DirectPairingClientError result(Case::rejected, std::move(text));
  result.status_ = status;
  result.code_ = std::move(code);
  result.refusalMessage_ = std::move(message);
  return result;
}

DirectPairingClientError DirectPairingClientError::unreachable(std::vector<std::string> attempts) {
  std::string joined;
  // The separator depends on the text so far, so "a" and "b" become "a; b" with none in front. The
  // list is moved into the result only after this loop has read it.
  for (const auto& attempt : attempts) joined += (joined.empty() ? "" : "; ") + attempt;
  DirectPairingClientError result(
      Case::unreachable,
      "Could not reach the computer at any address in the pairing code. Make sure the iPhone is on the same network as the "
      "computer. (" + joined + ")");
  result.attempts_ = std::move(attempts);
  return result;
}

DirectPairingClientError DirectPairingClientError::invalidResponse(std::string text) {
  // The text is kept nowhere but in the message, which is why equality compares messages for this
  // case.
  return DirectPairingClientError(Case::invalidResponse, "The computer sent an unexpected pairing answer: " + text);
}

DirectPairingClientError DirectPairingClientError::verification(const DirectPairingProtocolError& error) {
  DirectPairingClientError result(Case::verification, error.message());
  result.protocolError_ = error;
  return result;
}

}  // namespace kestrova
