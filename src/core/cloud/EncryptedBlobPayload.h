#pragma once

#include <string>

#include "core/records/Identifier.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// One sealed blob: the AES-GCM box in its combined form (nonce 12 | ciphertext | tag 16, so 28
// bytes longer than the plaintext), the algorithm text writers put ("AES.GCM.256"), and the key
// envelope whose root content key sealed it. Opening consults neither the algorithm nor the
// envelope: the caller chooses the key.
//
// JSON: {"combinedSealedBox": standard Base64, "algorithm": text, "keyEnvelopeID": text}. Decoding
// checks neither the algorithm nor the box's length; an empty envelope identifier fails.
struct EncryptedBlobPayload {
  static constexpr std::string_view aesGcm256 = "AES.GCM.256";

  Bytes combinedSealedBox;  // not empty
  std::string algorithm;
  KeyEnvelopeID keyEnvelopeID;

  // Precondition: combinedSealedBox is not empty.
  EncryptedBlobPayload(Bytes combinedSealedBox, std::string algorithm, KeyEnvelopeID keyEnvelopeID);
  friend bool operator==(const EncryptedBlobPayload&, const EncryptedBlobPayload&) = default;
};

JsonValue encodeJson(const EncryptedBlobPayload& payload, const JsonFormat& format);
// An empty "combinedSealedBox" fails with dataCorrupted.
EncryptedBlobPayload decodeJson(const JsonReader& reader, JsonTag<EncryptedBlobPayload>);

}  // namespace kestrova
