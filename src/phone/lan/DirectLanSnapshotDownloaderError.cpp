/*
 * Turns each failure of the downloader into one error value. A factory writes the whole English
 * message from its arguments and hands it to the private constructor with the case, the text that
 * path() later returns and, where there is one, a status or the answer's diagnostics. Arguments
 * left off the end fall back to empty text, status 0 and no diagnostics. Equality looks at case,
 * message and diagnostics, so the carried text and status count only as far as the message shows
 * them.
 */
#include "phone/lan/DirectLanSnapshotDownloaderError.h"

namespace kestrova {

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidBaseURL(const std::string& text) {
  return {Case::invalidBaseURL, "Invalid computer endpoint URL: " + text, text};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidHTTPStatus(int status, const std::string& path) {
  return {Case::invalidHTTPStatus, "Computer endpoint returned HTTP " + std::to_string(status) + " for " + path, path, status};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::relayQuotaExceeded(
    const std::string& path, std::optional<std::int64_t> relayedBytes, std::optional<std::int64_t> byteLimit) {
  std::string message = "Kestrova Relay quota exceeded for " + path;
  // The suffix needs both numbers: 1500 and 1000 give " (1500/1000 bytes relayed)", while one
  // alone adds nothing. The test is for presence, so a count of 0 is still printed.
  if (relayedBytes && byteLimit) {
    message += " (" + std::to_string(*relayedBytes) + "/" + std::to_string(*byteLimit) + " bytes relayed)";
  }
  return {Case::relayQuotaExceeded, std::move(message), path, 429};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::missingEncryptedTransportEnvelope(
    const std::string& text) {
  return {Case::missingEncryptedTransportEnvelope, "Computer endpoint did not return an encrypted transport envelope for " + text,
          text};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::missingCachedContentPath(const ItemID& itemID) {
  // path() carries the raw item ID here, as there is no path to report.
  return {Case::missingCachedContentPath, "Snapshot file item is missing cached content path: " + itemID.rawValue(),
          itemID.rawValue()};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidContentRange(const std::string& headerValue) {
  return {Case::invalidContentRange, "Computer endpoint returned an invalid Content-Range header: " + headerValue, headerValue};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::truncatedResponse(std::int64_t expected,
                                                                                     std::int64_t received,
                                                                                     DirectLanResponseDiagnostics response) {
  std::string message = "Computer endpoint response for " + response.path + " was truncated: Content-Length " +
                        std::to_string(expected) + " bytes, received " + std::to_string(received) + " (HTTP " +
                        std::to_string(response.statusCode) + ")";
  // Copied out first, because response itself is moved into the error on the next line.
  std::string path = response.path;
  // Status stays 0 even for an answer with HTTP 200; the real code travels in the diagnostics and
  // in the message.
  return {Case::truncatedResponse, std::move(message), std::move(path), 0, std::move(response)};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::responseDecodeFailed(
    DirectLanResponseDiagnostics diagnostics) {
  // The message reads path, summary and decodeError while diagnostics is still whole; it is moved
  // away only in the return.
  std::string message = "Snapshot decode failed for " + diagnostics.path + " (" + diagnostics.summary() +
                        "): " + diagnostics.decodeError.value_or("unknown decode error");
  std::string path = diagnostics.path;
  return {Case::responseDecodeFailed, std::move(message), std::move(path), 0, std::move(diagnostics)};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidResponse() {
  return {Case::invalidResponse, "Computer endpoint returned an invalid response"};
}

DirectLanSnapshotDownloaderError DirectLanSnapshotDownloaderError::invalidEncryptedTransportPrivateKey() {
  return {Case::invalidEncryptedTransportPrivateKey, "Computer endpoint encrypted transport private key is invalid"};
}

}  // namespace kestrova
