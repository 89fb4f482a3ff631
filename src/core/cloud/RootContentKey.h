#pragma once

#include <cstddef>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The 256-bit key that seals the blobs of one root. Always exactly byteCount bytes.
class RootContentKey {
 public:
  static constexpr std::size_t byteCount = 32;

  // Throws CloudSyncCryptoError::invalidKeyLength with the size offered unless it is byteCount.
  explicit RootContentKey(Bytes rawValue);
  // Fresh bytes from the system's cryptographic randomness.
  static RootContentKey random();

  const Bytes& rawValue() const { return rawValue_; }
  friend bool operator==(const RootContentKey&, const RootContentKey&) = default;

 private:
  Bytes rawValue_;
};

}  // namespace kestrova
