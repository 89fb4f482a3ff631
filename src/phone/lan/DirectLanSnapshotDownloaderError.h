#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "phone/lan/DirectLanResponseDiagnostics.h"
#include "core/records/Identifier.h"

namespace kestrova {

// The phone-side downloader's own failures; transport failures pass through as URLError.
// what() is the English message the phone shows or logs.
class DirectLanSnapshotDownloaderError : public std::exception {
 public:
  enum class Case {
    invalidBaseURL,                       // "Invalid computer endpoint URL: <text>"
    invalidHTTPStatus,                    // "Computer endpoint returned HTTP <status> for <path>"
    relayQuotaExceeded,                   // "Kestrova Relay quota exceeded for <path>[ (<relayed>/<limit> bytes relayed)]"
    missingCachedContentPath,             // "Snapshot file item is missing cached content path: <item>"
    missingEncryptedTransportEnvelope,    // "Computer endpoint did not return an encrypted transport envelope for <text>"
    invalidContentRange,                  // "Computer endpoint returned an invalid Content-Range header: <value>"
    truncatedResponse,                    // "Computer endpoint response for <path> was truncated: Content-Length <n>
                                          //  bytes, received <m> (HTTP <status>)"
    responseDecodeFailed,                 // "Snapshot decode failed for <path> (<summary>): <decode error>"
    invalidResponse,                      // "Computer endpoint returned an invalid response"
    invalidEncryptedTransportPrivateKey,  // "Computer endpoint encrypted transport private key is invalid"
  };

  static DirectLanSnapshotDownloaderError invalidBaseURL(const std::string& text);
  static DirectLanSnapshotDownloaderError invalidHTTPStatus(int status, const std::string& path);
  static DirectLanSnapshotDownloaderError relayQuotaExceeded(const std::string& path, std::optional<std::int64_t> relayedBytes,
                                                             std::optional<std::int64_t> byteLimit);
  static DirectLanSnapshotDownloaderError missingCachedContentPath(const ItemID& itemID);
  static DirectLanSnapshotDownloaderError missingEncryptedTransportEnvelope(const std::string& text);
  static DirectLanSnapshotDownloaderError invalidContentRange(const std::string& headerValue);
  static DirectLanSnapshotDownloaderError truncatedResponse(std::int64_t expected, std::int64_t received,
                                                            DirectLanResponseDiagnostics response);
  // A missing decodeError reads "unknown decode error".
  static DirectLanSnapshotDownloaderError responseDecodeFailed(DirectLanResponseDiagnostics diagnostics);
  static DirectLanSnapshotDownloaderError invalidResponse();
  static DirectLanSnapshotDownloaderError invalidEncryptedTransportPrivateKey();

  Case errorCase() const { return case_; }
  // The status of invalidHTTPStatus (429 for relayQuotaExceeded), 0 for the others: a diagnosed
  // answer's status is in its diagnostics.
  int statusCode() const { return status_; }
  // The path or text the case carries.
  const std::string& path() const { return text_; }
  // The answer described by truncatedResponse and responseDecodeFailed; nothing for the others.
  const std::optional<DirectLanResponseDiagnostics>& responseDiagnostics() const { return diagnostics_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectLanSnapshotDownloaderError& left, const DirectLanSnapshotDownloaderError& right) {
    return left.case_ == right.case_ && left.message_ == right.message_ && left.diagnostics_ == right.diagnostics_;
  }

 private:
  DirectLanSnapshotDownloaderError(Case errorCase, std::string message, std::string text = {}, int status = 0,
                                   std::optional<DirectLanResponseDiagnostics> diagnostics = std::nullopt)
      : case_(errorCase),
        message_(std::move(message)),
        text_(std::move(text)),
        status_(status),
        diagnostics_(std::move(diagnostics)) {}

  Case case_;
  std::string message_;
  std::string text_;
  int status_;
  std::optional<DirectLanResponseDiagnostics> diagnostics_;
};

}  // namespace kestrova
