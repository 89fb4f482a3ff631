#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// Why a connection attempt of the WebSocket relay bridge ended. what() is the text the bridge
// records in its status. Equal when case and payload are equal.
class DirectRelayWebSocketBridgeError : public std::exception {
 public:
  enum class Case { invalidURL, handshakeRejected, closed, pingTimeout, missingBridgeToken };

  static DirectRelayWebSocketBridgeError invalidURL(const std::string& url);  // "Invalid relay v2 bridge URL: <url>"
  static DirectRelayWebSocketBridgeError handshakeRejected(std::int64_t status);
  static DirectRelayWebSocketBridgeError closed(std::int64_t closeCode);  // "Relay v2 bridge WebSocket closed (<code>)"
  static DirectRelayWebSocketBridgeError pingTimeout();
  static DirectRelayWebSocketBridgeError missingBridgeToken();

  Case errorCase() const { return case_; }
  // The URL text, HTTP status or close code the case carries; empty for the others.
  const std::string& payload() const { return payload_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectRelayWebSocketBridgeError& left, const DirectRelayWebSocketBridgeError& right) {
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  DirectRelayWebSocketBridgeError(Case errorCase, std::string message, std::string payload)
      : case_(errorCase), message_(std::move(message)), payload_(std::move(payload)) {}

  Case case_;
  std::string message_;
  std::string payload_;
};

}  // namespace kestrova
