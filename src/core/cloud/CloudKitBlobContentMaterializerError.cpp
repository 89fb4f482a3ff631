/*
 * Builds the errors of opening a blob, each factory pairing its case with a text that spells out
 * the values. Since equality compares the case and the text, the wording is more than display: a
 * value dropped from a message would no longer tell two errors apart.
 */
#include "core/cloud/CloudKitBlobContentMaterializerError.h"

namespace kestrova {
namespace {

using Error = CloudKitBlobContentMaterializerError;

// "2026-01-02 03:04:05 +0000"
std::string dateDescription(Date date) {
  // Characters 0 to 9 give "2026-01-02" and 11 to 18 give "03:04:05"; the separator between them
  // and whatever follows the seconds are dropped. The length test keeps both cuts within the text.
  // The "+0000" is fixed, so the result is right only while dates::iso8601 writes UTC.
  std::string text = dates::iso8601(date);
  if (text.size() >= 19) text = text.substr(0, 10) + " " + text.substr(11, 8);
  return text + " +0000";
}

}  // namespace

// The constructor is private, so new errors come from these factories, which keeps each case with
// its own message.
Error Error::missingKeyEnvelope(const KeyEnvelopeID& id) {
  return Error(Case::missingKeyEnvelope, "Missing CloudKit key envelope " + id.rawValue());
}

Error Error::revokedKeyEnvelope(const KeyEnvelopeID& id, Date revokedAt) {
  return Error(Case::revokedKeyEnvelope,
               "CloudKit key envelope " + id.rawValue() + " was revoked at " + dateDescription(revokedAt));
}

Error Error::keyEnvelopeMismatch(const KeyEnvelopeID& expected, const KeyEnvelopeID& actual) {
  return Error(Case::keyEnvelopeMismatch,
               "CloudKit key envelope mismatch: expected " + expected.rawValue() + ", got " + actual.rawValue());
}

// The message names the actual root before the expected one, the reverse of the parameters. Both
// are RootID, so the compiler would not notice them swapped.
Error Error::keyEnvelopeRootMismatch(const KeyEnvelopeID& envelopeID, const RootID& expected, const RootID& actual) {
  return Error(Case::keyEnvelopeRootMismatch, "CloudKit key envelope " + envelopeID.rawValue() + " belongs to root " +
                                                  actual.rawValue() + ", expected " + expected.rawValue());
}

Error Error::missingRootContentKey(const KeyEnvelopeID& id) {
  return Error(Case::missingRootContentKey, "Missing trusted root content key for CloudKit key envelope " + id.rawValue());
}

Error Error::authenticationFailed(const ItemID& itemID, const KeyEnvelopeID& id) {
  return Error(Case::authenticationFailed, "CloudKit encrypted content authentication failed for item " +
                                               itemID.rawValue() + " with key envelope " + id.rawValue());
}

// The upper bound is exclusive, so a blob held in one piece runs from 0 to its size. A range of 4
// to 10 with an expected size of 10 reads "unsupported blob range 4..<10, expected 0..<10".
Error Error::unsupportedChunkedBlob(const ItemID& itemID, HalfOpenRange byteRange, std::int64_t expectedSize) {
  return Error(Case::unsupportedChunkedBlob, "CloudKit item " + itemID.rawValue() + " has unsupported blob range " +
                                                 std::to_string(byteRange.lowerBound) + "..<" +
                                                 std::to_string(byteRange.upperBound) + ", expected 0..<" +
                                                 std::to_string(expectedSize));
}

Error Error::decryptedSizeMismatch(const ItemID& itemID, std::int64_t expected, std::int64_t actual) {
  return Error(Case::decryptedSizeMismatch, "CloudKit decrypted content size mismatch for item " + itemID.rawValue() +
                                                ": expected " + std::to_string(expected) + ", got " +
                                                std::to_string(actual));
}

// Both hashes are shown exactly as passed in, with no change of case or encoding.
Error Error::contentHashMismatch(const ItemID& itemID, std::string expected, std::string actual) {
  return Error(Case::contentHashMismatch, "CloudKit decrypted content hash mismatch for item " + itemID.rawValue() +
                                              ": expected " + expected + ", got " + actual);
}

}  // namespace kestrova
