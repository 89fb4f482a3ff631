#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// The phone-side writer's own failures; transport failures pass through as URLError, signing and
// sealing failures as their own errors. what() is the English message the phone shows. Wherever a
// case carries "the path", it is the decoded path of the URL that was sent (the relay's path
// through the relay).
class DirectLanMutationClientError : public std::exception {
 public:
  enum class Case {
    invalidBaseURL,                        // "Invalid computer endpoint URL: <url>"
    invalidHTTPStatus,                     // "Computer endpoint returned HTTP <status> for <path>"
    conflict,                              // "The file on the computer changed before this write could be applied, path=..., ..."
    relayQuotaExceeded,                    // "Kestrova Relay quota exceeded for <path>[ (<relayed>/<limit> bytes relayed)]"
    missingEncryptedTransportEnvelope,     // "Computer endpoint did not return an encrypted transport envelope for <path>"
    invalidResponse,                       // "Computer endpoint returned an invalid mutation response"
    invalidEncryptedTransportPrivateKey,   // "Computer endpoint encrypted transport private key is invalid"
    missingMacPublicKeyForEncryptedUpload, // "Computer public key is required before encrypted file uploads can be sent"
    invalidUploadRequest,                  // "Invalid upload request: <reason>"
  };

  static DirectLanMutationClientError invalidBaseURL(const std::string& url);
  static DirectLanMutationClientError invalidHTTPStatus(int status, const std::string& path);
  // The message joins the present parts with ", ": the sentence, "path=", "itemID=",
  // "baseContentHash=", "currentContentHash=".
  static DirectLanMutationClientError conflict(const std::string& path, std::optional<ItemID> itemID,
                                               std::optional<std::string> baseContentHash,
                                               std::optional<std::string> currentContentHash);
  // The bracketed counts only when both are known.
  static DirectLanMutationClientError relayQuotaExceeded(const std::string& path, std::optional<std::int64_t> relayedBytes,
                                                         std::optional<std::int64_t> byteLimit);
  static DirectLanMutationClientError missingEncryptedTransportEnvelope(const std::string& path);
  static DirectLanMutationClientError invalidResponse();
  static DirectLanMutationClientError invalidEncryptedTransportPrivateKey();
  static DirectLanMutationClientError missingMacPublicKeyForEncryptedUpload();
  // A chunked upload refused before any request: a chunk size below 1, or an upload identifier
  // that is not one safe file name (it names the session file).
  static DirectLanMutationClientError invalidUploadRequest(const std::string& reason);

  Case errorCase() const { return case_; }
  // The status of invalidHTTPStatus (409 for conflict, 429 for relayQuotaExceeded), 0 otherwise.
  int statusCode() const { return status_; }
  const std::string& path() const { return path_; }
  const std::optional<ItemID>& itemID() const { return itemID_; }
  const std::optional<std::string>& baseContentHash() const { return baseContentHash_; }
  const std::optional<std::string>& currentContentHash() const { return currentContentHash_; }
  const std::optional<std::int64_t>& relayedBytes() const { return relayedBytes_; }
  const std::optional<std::int64_t>& byteLimit() const { return byteLimit_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectLanMutationClientError& left, const DirectLanMutationClientError& right) {
    return left.case_ == right.case_ && left.status_ == right.status_ && left.path_ == right.path_ &&
           left.itemID_ == right.itemID_ && left.baseContentHash_ == right.baseContentHash_ &&
           left.currentContentHash_ == right.currentContentHash_ && left.relayedBytes_ == right.relayedBytes_ &&
           left.byteLimit_ == right.byteLimit_ && left.message_ == right.message_;
  }

 private:
  DirectLanMutationClientError(Case errorCase, std::string message) : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  int status_ = 0;
  std::string path_;
  std::optional<ItemID> itemID_;
  std::optional<std::string> baseContentHash_;
  std::optional<std::string> currentContentHash_;
  std::optional<std::int64_t> relayedBytes_;
  std::optional<std::int64_t> byteLimit_;
  std::string message_;
};

}  // namespace kestrova
