/*
 * Each factory builds an exception value whose English message is composed once, at construction,
 * so what() only hands out a pointer into the object and that pointer lives no longer than the
 * object. The factories pair a case with its message and, where there is one, the path or text
 * quoted in it. Equality compares case and message, so a status or path counts there through the
 * message text.
 */
#include "core/lan/DirectLanSnapshotDownloaderError.h"

namespace kestrova {

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidBaseURL(const std::string& text) {
  return {Case::invalidBaseURL, "Invalid Mac endpoint URL: " + text, text};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidHTTPStatus(int status, const std::string& path) {
  return {Case::invalidHTTPStatus, "Mac endpoint returned HTTP " + std::to_string(status) + " for " + path, path, status};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::relayQuotaExceeded(
    const std::string& path, std::optional<std::int64_t> relayedBytes, std::optional<std::int64_t> byteLimit) {
  std::string message = "Kestrova Relay quota exceeded for " + path;
  // The counts are added when both are present; 1500 relayed against 1000 ends the message in "
  // (1500/1000 bytes relayed)".
  if (relayedBytes && byteLimit) {
    message += " (" + std::to_string(*relayedBytes) + "/" + std::to_string(*byteLimit) + " bytes relayed)";
  }
  // The status is fixed at 429, so statusCode() is non-zero here too.
  return {Case::relayQuotaExceeded, std::move(message), path, 429};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::missingEncryptedTransportEnvelope(
    const std::string& text) {
  return {Case::missingEncryptedTransportEnvelope, "Mac endpoint did not return an encrypted transport envelope for " + text,
          text};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidResponse() {
  return {Case::invalidResponse, "Mac endpoint returned an invalid response"};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidEncryptedTransportPrivateKey() {
  return {Case::invalidEncryptedTransportPrivateKey, "Mac endpoint encrypted transport private key is invalid"};
}

}  // namespace kestrova
