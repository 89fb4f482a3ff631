#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// The error of the LAN server. Each case renders one fixed message (the text that logs and error
// bodies show); `reason` arguments are the C library's message for the failing call's errno.
class LanFileAPIServerError : public std::exception {
 public:
  enum class Case {
    invalidHost,                       // "Invalid LAN API host: <host>"
    socketCreateFailed,                // "Failed to create LAN API socket: <reason>"
    bindFailed,                        // "Failed to bind LAN API on <host>:<port>: <reason>"
    listenFailed,                      // "Failed to listen for LAN API connections: <reason>"
    itemNotFound,                      // "LAN API item not found: <id>"
    missingDirectTransportHeader,      // "Missing direct transport header: <name>"
    invalidDirectTransportSequence,    // "Invalid direct transport sequence: <value>"
    originReadTimedOut,                // "origin read timed out after <seconds>s: <path>"
    invalidTLSPort,                    // "Invalid LAN API HTTPS port: <port>"
    tlsIdentityImportFailed,           // "Failed to import LAN API TLS identity: OSStatus <status>"
    missingDirectTransportPrivateKey,  // fixed text
    invalidDirectTransportPrivateKey,  // fixed text
    tlsIdentityCreateFailed,           // fixed text
    statusSnapshotUnavailable,         // fixed text
    // Too many timed origin reads are still stuck past their time-out (a hung mount): the read is
    // refused at once instead of tying up another thread; answered 503.
    originReadsBusy,                   // "origin reads unavailable, too many stalled reads: <path>"
    // The agent could not check who sent a request for a failure of its own (the paired-device
    // registry cannot be read: no descriptor left, an I/O error; no memory): answered 503, never
    // as a credentials problem.
    deviceRegistryUnavailable,         // "paired devices cannot be checked: <reason>"
  };

  static LanFileAPIServerError invalidHost(const std::string& host);
  static LanFileAPIServerError socketCreateFailed(const std::string& reason);
  static LanFileAPIServerError bindFailed(const std::string& host, std::uint16_t port, const std::string& reason);
  static LanFileAPIServerError listenFailed(const std::string& reason);
  static LanFileAPIServerError itemNotFound(const std::string& identifier);
  static LanFileAPIServerError missingDirectTransportHeader(const std::string& name);
  static LanFileAPIServerError invalidDirectTransportSequence(const std::string& value);
  static LanFileAPIServerError originReadTimedOut(const std::string& path, double seconds);
  static LanFileAPIServerError invalidTLSPort(std::int64_t port);
  static LanFileAPIServerError tlsIdentityImportFailed(std::int32_t status);
  static LanFileAPIServerError missingDirectTransportPrivateKey();
  static LanFileAPIServerError invalidDirectTransportPrivateKey();
  static LanFileAPIServerError tlsIdentityCreateFailed();
  static LanFileAPIServerError statusSnapshotUnavailable();
  static LanFileAPIServerError originReadsBusy(const std::string& path);
  static LanFileAPIServerError deviceRegistryUnavailable(const std::string& reason);

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Seconds as the standard number formatting writes a double: whole values keep ".0" (5 -> "5.0"),
  // others their shortest round-trip digits (0.25 -> "0.25").
  static std::string secondsText(double seconds);

 private:
  LanFileAPIServerError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace kestrova
