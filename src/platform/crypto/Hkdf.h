#pragma once

#include <cstddef>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// HKDF (RFC 5869) with HMAC-SHA-256. Built on Hmac rather than the library's KDF object, whose
// info parameter has a size cap this system's info texts (which carry request paths) can pass.
class Hkdf {
 public:
  static constexpr std::size_t maximumOutputLength = 255 * 32;

  // Precondition: 0 < outputLength <= maximumOutputLength. An empty salt means 32 zero bytes.
  static Bytes sha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength);
};

}  // namespace kestrova
