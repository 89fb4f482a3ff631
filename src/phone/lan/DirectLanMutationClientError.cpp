/*
 * Builds the client's errors, one factory per case: the message and case go to the private
 * constructor, then the factory fills in whatever fields that case carries. Fields it leaves alone
 * keep their defaults, so status 0, an empty path and empty optionals mean "not given". The
 * chunked upload branches on case and status, not on the text, while equality compares the message
 * too.
 */
#include "phone/lan/DirectLanMutationClientError.h"

namespace kestrova {

DirectLanMutationClientError DirectLanMutationClientError::invalidBaseURL(const std::string& url) {
  DirectLanMutationClientError error(Case::invalidBaseURL, "Invalid computer endpoint URL: " + url);
  // The path field holds the whole URL here, since no path could be taken from it.
  error.path_ = url;
  return error;
}

DirectLanMutationClientError DirectLanMutationClientError::invalidHTTPStatus(int status, const std::string& path) {
  DirectLanMutationClientError error(Case::invalidHTTPStatus,
                                     "Computer endpoint returned HTTP " + std::to_string(status) + " for " + path);
  // The upload code reads this number: 404 on a status query restarts at offset 0, and 422 on a
  // commit drops the saved session.
  error.status_ = status;
  error.path_ = path;
  return error;
}

DirectLanMutationClientError DirectLanMutationClientError::conflict(const std::string& path, std::optional<ItemID> itemID,
                                                                    std::optional<std::string> baseContentHash,
                                                                    std::optional<std::string> currentContentHash) {
  // The text must be complete before the optionals are moved into the error below; a moved-from
  // hash would still test as present but could print empty.
  std::string message = "The file on the computer changed before this write could be applied";
  message += ", path=" + path;
  if (itemID) message += ", itemID=" + itemID->rawValue();
  if (baseContentHash) message += ", baseContentHash=" + *baseContentHash;
  if (currentContentHash) message += ", currentContentHash=" + *currentContentHash;
  DirectLanMutationClientError error(Case::conflict, std::move(message));
  // Fixed, not passed in. Code looking for conflicts must test the case, because invalidHTTPStatus
  // can carry a 409 as well.
  error.status_ = 409;
  error.path_ = path;
  error.itemID_ = std::move(itemID);
  error.baseContentHash_ = std::move(baseContentHash);
  error.currentContentHash_ = std::move(currentContentHash);
  return error;
}

DirectLanMutationClientError DirectLanMutationClientError::relayQuotaExceeded(const std::string& path,
                                                                              std::optional<std::int64_t> relayedBytes,
                                                                              std::optional<std::int64_t> byteLimit) {
  std::string message = "Kestrova Relay quota exceeded for " + path;
  // Tests presence, not value: 0 and 500 give " (0/500 bytes relayed)". With just one count known
  // the text omits it, but the field below still keeps it.
  if (relayedBytes && byteLimit) {
    message += " (" + std::to_string(*relayedBytes) + "/" + std::to_string(*byteLimit) + " bytes relayed)";
  }
  DirectLanMutationClientError error(Case::relayQuotaExceeded, std::move(message));
  error.status_ = 429;
  error.path_ = path;
  error.relayedBytes_ = relayedBytes;
  error.byteLimit_ = byteLimit;
  return error;
}

DirectLanMutationClientError DirectLanMutationClientError::missingEncryptedTransportEnvelope(const std::string& path) {
  DirectLanMutationClientError error(Case::missingEncryptedTransportEnvelope,
                                     "Computer endpoint did not return an encrypted transport envelope for " + path);
  error.path_ = path;
  return error;
}

DirectLanMutationClientError DirectLanMutationClientError::invalidResponse() {
  return {Case::invalidResponse, "Computer endpoint returned an invalid mutation response"};
}

DirectLanMutationClientError DirectLanMutationClientError::invalidEncryptedTransportPrivateKey() {
  return {Case::invalidEncryptedTransportPrivateKey, "Computer endpoint encrypted transport private key is invalid"};
}

DirectLanMutationClientError DirectLanMutationClientError::missingMacPublicKeyForEncryptedUpload() {
  return {Case::missingMacPublicKeyForEncryptedUpload,
          "Computer public key is required before encrypted file uploads can be sent"};
}

DirectLanMutationClientError DirectLanMutationClientError::invalidUploadRequest(const std::string& reason) {
  // The reason survives only inside the message, so that is where two such errors differ.
  return {Case::invalidUploadRequest, "Invalid upload request: " + reason};
}

}  // namespace kestrova
