#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace kestrova {

// The phone-side downloader's own failures; transport failures pass through as URLError.
// what() is the English message the phone shows or logs.
class DirectLanSnapshotDownloaderError : public std::exception {
 public:
  enum class Case {
    invalidBaseURL,                       // "Invalid Mac endpoint URL: <text>"
    invalidHTTPStatus,                    // "Mac endpoint returned HTTP <status> for <path>"
    relayQuotaExceeded,                   // "Kestrova Relay quota exceeded for <path>[ (<relayed>/<limit> bytes relayed)]"
    missingEncryptedTransportEnvelope,    // "Mac endpoint did not return an encrypted transport envelope for <text>"
    invalidResponse,                      // "Mac endpoint returned an invalid response"
    invalidEncryptedTransportPrivateKey,  // "Mac endpoint encrypted transport private key is invalid"
  };

  static DirectLanSnapshotDownloaderError invalidBaseURL(const std::string& text);
  static DirectLanSnapshotDownloaderError invalidHTTPStatus(int status, const std::string& path);
  static DirectLanSnapshotDownloaderError relayQuotaExceeded(const std::string& path, std::optional<std::int64_t> relayedBytes,
                                                             std::optional<std::int64_t> byteLimit);
  static DirectLanSnapshotDownloaderError missingEncryptedTransportEnvelope(const std::string& text);
  static DirectLanSnapshotDownloaderError invalidResponse();
  static DirectLanSnapshotDownloaderError invalidEncryptedTransportPrivateKey();

  Case errorCase() const { return case_; }
  // The status of invalidHTTPStatus, 0 for the other cases.
  int statusCode() const { return status_; }
  // The path or text the case carries.
  const std::string& path() const { return text_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectLanSnapshotDownloaderError& left, const DirectLanSnapshotDownloaderError& right) {
    return left.case_ == right.case_ && left.message_ == right.message_;
  }

 private:
  DirectLanSnapshotDownloaderError(Case errorCase, std::string message, std::string text = {}, int status = 0)
      : case_(errorCase), message_(std::move(message)), text_(std::move(text)), status_(status) {}

  Case case_;
  std::string message_;
  std::string text_;
  int status_;
};

}  // namespace kestrova
