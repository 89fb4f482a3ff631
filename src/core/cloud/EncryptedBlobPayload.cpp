/*
 * Builds a sealed blob payload from its parts or from JSON and keeps the rule that its box is not
 * empty on both ways in.
 */
#include "core/cloud/EncryptedBlobPayload.h"

namespace kestrova {

EncryptedBlobPayload::EncryptedBlobPayload(Bytes combinedSealedBox_, std::string algorithm_,
                                           KeyEnvelopeID keyEnvelopeID_)
    : combinedSealedBox(std::move(combinedSealedBox_)),
      algorithm(std::move(algorithm_)),
      keyEnvelopeID(std::move(keyEnvelopeID_)) {
  // Tests the member, because the parameter has been moved from by now and says nothing about the
  // stored box.
  KESTROVA_PRECONDITION(!combinedSealedBox.empty(), "a sealed box cannot be empty");
}

JsonValue encodeJson(const EncryptedBlobPayload& payload, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("combinedSealedBox", payload.combinedSealedBox)
      .add("algorithm", payload.algorithm)
      .add("keyEnvelopeID", payload.keyEnvelopeID)
      .build();
}

EncryptedBlobPayload decodeJson(const JsonReader& reader, JsonTag<EncryptedBlobPayload>) {
  auto box = reader.decode<Bytes>("combinedSealedBox");
  // Comes before the constructor call, so an empty box in the input is reported as corrupted data
  // and not as a broken precondition.
  if (box.empty()) reader["combinedSealedBox"].corrupted("combinedSealedBox cannot be empty");
  auto algorithm = reader.decode<std::string>("algorithm");
  auto keyEnvelopeID = reader.decode<KeyEnvelopeID>("keyEnvelopeID");
  return EncryptedBlobPayload(std::move(box), std::move(algorithm), std::move(keyEnvelopeID));
}

}  // namespace kestrova
