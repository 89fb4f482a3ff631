#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Base64url without padding, as the invitation text and the pair request's code carry bytes.
// decode trims white space at both ends, then accepts only letters, digits, "-" and "_" (no "=",
// "+", "/" or inner white space), refuses a length of 1 modulo 4 and refuses a last group whose
// spare bits are not zero, so that every byte string has exactly one accepted text.
struct DirectPairingBase64URL {
  static std::string encode(ByteView bytes);
  static std::optional<Bytes> decode(std::string_view text);
};

}  // namespace kestrova
