#pragma once

#include <array>
#include <cstdint>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The one-time code of an invitation: 16 secure random bytes. The agent keeps only its hash, made
// under a label of its own so that the hash cannot stand for any other SHA-256 in the system.
struct DirectPairingCode {
  using Hash = std::array<std::uint8_t, 32>;

  static Bytes generate();
  // SHA-256 of the code label followed by `code`, whatever its length.
  static Hash hash(ByteView code);
  // Looks at every byte; different lengths are unequal at once (lengths are not secret).
  static bool constantTimeEquals(ByteView left, ByteView right);
};

}  // namespace kestrova
