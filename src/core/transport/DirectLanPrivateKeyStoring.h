#pragma once

#include <optional>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// One stored secret byte string: the phone's raw P-256 private key, or (through the relay token
// store) the relay access token. Failures throw DirectLanPrivateKeyStoreError.
class DirectLanPrivateKeyStoring {
 public:
  virtual ~DirectLanPrivateKeyStoring() = default;
  // The stored bytes, or nothing when none are stored.
  virtual std::optional<Bytes> readPrivateKeyRawRepresentation() const = 0;
  // Stores the bytes, replacing any earlier value.
  virtual void writePrivateKeyRawRepresentation(ByteView bytes) const = 0;
  // Removes the value; removing a missing value is no error.
  virtual void deletePrivateKey() const = 0;
};

}  // namespace kestrova
