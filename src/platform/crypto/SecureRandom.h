#pragma once

#include <cstddef>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Bytes from the system's cryptographically secure generator. Throws std::runtime_error if the
// generator fails; callers never fall back to a weaker source.
class SecureRandom {
 public:
  static Bytes bytes(std::size_t count);
  static void fill(std::uint8_t* destination, std::size_t count);
};

}  // namespace kestrova
