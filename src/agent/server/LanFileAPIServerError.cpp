/*
 * Builds the LAN server's errors: each factory pairs a Case with a message put together on the
 * spot, so callers can branch on errorCase() while what() only hands out the stored text. The
 * constructor is private, so a new kind of error needs both an enumerator and a factory here.
 * Arguments go into the text unchanged, except that numbers are formatted first.
 */
#include "agent/server/LanFileAPIServerError.h"

#include <charconv>
#include <cmath>

namespace kestrova {

using Error = LanFileAPIServerError;

Error Error::invalidHost(const std::string& host) { return Error(Case::invalidHost, "Invalid LAN API host: " + host); }

Error Error::socketCreateFailed(const std::string& reason) {
  return Error(Case::socketCreateFailed, "Failed to create LAN API socket: " + reason);
}

// LanHTTPListener::start passes the port it was asked for, as no bound port exists yet when bind
// fails.
Error Error::bindFailed(const std::string& host, std::uint16_t port, const std::string& reason) {
  return Error(Case::bindFailed, "Failed to bind LAN API on " + host + ":" + std::to_string(port) + ": " + reason);
}

Error Error::listenFailed(const std::string& reason) {
  return Error(Case::listenFailed, "Failed to listen for LAN API connections: " + reason);
}

Error Error::itemNotFound(const std::string& identifier) {
  return Error(Case::itemNotFound, "LAN API item not found: " + identifier);
}

Error Error::missingDirectTransportHeader(const std::string& name) {
  return Error(Case::missingDirectTransportHeader, "Missing direct transport header: " + name);
}

Error Error::invalidDirectTransportSequence(const std::string& value) {
  return Error(Case::invalidDirectTransportSequence, "Invalid direct transport sequence: " + value);
}

// secondsText rather than std::to_string, which would write 5 as "5.000000"; here it reads "after
// 5.0s".
Error Error::originReadTimedOut(const std::string& path, double seconds) {
  return Error(Case::originReadTimedOut, "origin read timed out after " + secondsText(seconds) + "s: " + path);
}

// The 64-bit parameter lets a port outside the 16-bit range, such as 70000 or -1, be reported as
// given.
Error Error::invalidTLSPort(std::int64_t port) {
  return Error(Case::invalidTLSPort, "Invalid LAN API HTTPS port: " + std::to_string(port));
}

Error Error::tlsIdentityImportFailed(std::int32_t status) {
  return Error(Case::tlsIdentityImportFailed, "Failed to import LAN API TLS identity: OSStatus " + std::to_string(status));
}

Error Error::missingDirectTransportPrivateKey() {
  return Error(Case::missingDirectTransportPrivateKey,
               "This computer's direct transport private key is required to open encrypted mutation requests");
}

Error Error::invalidDirectTransportPrivateKey() {
  return Error(Case::invalidDirectTransportPrivateKey, "This computer's direct transport private key is invalid");
}

Error Error::tlsIdentityCreateFailed() {
  return Error(Case::tlsIdentityCreateFailed, "Failed to create LAN API TLS identity");
}

Error Error::statusSnapshotUnavailable() {
  return Error(Case::statusSnapshotUnavailable, "LAN API status snapshot is unavailable");
}

Error Error::originReadsBusy(const std::string& path) {
  return Error(Case::originReadsBusy, "origin reads unavailable, too many stalled reads: " + path);
}

Error Error::deviceRegistryUnavailable(const std::string& reason) {
  return Error(Case::deviceRegistryUnavailable, "paired devices cannot be checked: " + reason);
}

// NaN and the infinities return early with fixed spellings. std::to_chars writes no terminating
// null, so the string is cut at result.ptr. A whole value below 1e16 gets ".0" only if its text
// has neither point nor exponent: 5 gives "5", then "5.0", while 0.25 stays as it is.
std::string Error::secondsText(double seconds) {
  if (std::isnan(seconds)) return "nan";
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, result.ptr);
  if (seconds == std::trunc(seconds) && std::abs(seconds) < 1e16 && text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace kestrova
