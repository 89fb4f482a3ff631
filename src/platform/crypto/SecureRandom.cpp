/*
 * Fills memory through OpenSSL's RAND_bytes, which takes an int length, so a larger request is
 * served in chunks of at most INT_MAX bytes; one failed chunk throws out of both methods.
 */
#include "platform/crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace kestrova {

void SecureRandom::fill(std::uint8_t* destination, std::size_t count) {
  while (count > 0) {
    const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(destination, chunk) != 1) throw std::runtime_error("secure random generator failed");
    destination += chunk;
    count -= static_cast<std::size_t>(chunk);
  }
}

Bytes SecureRandom::bytes(std::size_t count) {
  Bytes out(count);
  fill(out.data(), count);
  return out;
}

}  // namespace kestrova
