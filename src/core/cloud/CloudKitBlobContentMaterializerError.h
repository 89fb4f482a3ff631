#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/records/BlobRecord.h"
#include "platform/time/Date.h"

namespace kestrova {

// Why a downloaded blob did not open into its file's content. what() is the text shown:
//   missingKeyEnvelope       "Missing CloudKit key envelope <id>"
//   revokedKeyEnvelope       "CloudKit key envelope <id> was revoked at 2026-01-02 03:04:05 +0000"
//   keyEnvelopeMismatch      "CloudKit key envelope mismatch: expected <blob's>, got <envelope's>"
//   keyEnvelopeRootMismatch  "CloudKit key envelope <id> belongs to root <actual>, expected <expected>"
//   missingRootContentKey    "Missing trusted root content key for CloudKit key envelope <id>"
//                            (raised by key providers, passed on unchanged)
//   authenticationFailed     "CloudKit encrypted content authentication failed for item <item> with key envelope <id>"
//   unsupportedChunkedBlob   "CloudKit item <item> has unsupported blob range <lo>..<<hi>, expected 0..<<size>"
//   decryptedSizeMismatch    "CloudKit decrypted content size mismatch for item <item>: expected <n>, got <m>"
//   contentHashMismatch      "CloudKit decrypted content hash mismatch for item <item>: expected <h>, got <h'>"
// Two errors are equal when their case and values are.
class CloudKitBlobContentMaterializerError : public std::exception {
 public:
  enum class Case {
    missingKeyEnvelope,
    revokedKeyEnvelope,
    keyEnvelopeMismatch,
    keyEnvelopeRootMismatch,
    missingRootContentKey,
    authenticationFailed,
    unsupportedChunkedBlob,
    decryptedSizeMismatch,
    contentHashMismatch,
  };

  static CloudKitBlobContentMaterializerError missingKeyEnvelope(const KeyEnvelopeID& id);
  static CloudKitBlobContentMaterializerError revokedKeyEnvelope(const KeyEnvelopeID& id, Date revokedAt);
  static CloudKitBlobContentMaterializerError keyEnvelopeMismatch(const KeyEnvelopeID& expected,
                                                                  const KeyEnvelopeID& actual);
  static CloudKitBlobContentMaterializerError keyEnvelopeRootMismatch(const KeyEnvelopeID& envelopeID,
                                                                      const RootID& expected, const RootID& actual);
  static CloudKitBlobContentMaterializerError missingRootContentKey(const KeyEnvelopeID& id);
  static CloudKitBlobContentMaterializerError authenticationFailed(const ItemID& itemID, const KeyEnvelopeID& id);
  static CloudKitBlobContentMaterializerError unsupportedChunkedBlob(const ItemID& itemID, HalfOpenRange byteRange,
                                                                     std::int64_t expectedSize);
  static CloudKitBlobContentMaterializerError decryptedSizeMismatch(const ItemID& itemID, std::int64_t expected,
                                                                    std::int64_t actual);
  static CloudKitBlobContentMaterializerError contentHashMismatch(const ItemID& itemID, std::string expected,
                                                                  std::string actual);

  Case errorCase() const { return case_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The description carries every value of the case, so it stands for them.
  friend bool operator==(const CloudKitBlobContentMaterializerError& left,
                         const CloudKitBlobContentMaterializerError& right) {
    return left.case_ == right.case_ && left.description_ == right.description_;
  }

 private:
  CloudKitBlobContentMaterializerError(Case errorCase, std::string description)
      : case_(errorCase), description_(std::move(description)) {}

  Case case_;
  std::string description_;
};

}  // namespace kestrova
