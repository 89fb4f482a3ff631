#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// HMAC-SHA-256, one-shot or incremental. Any key length is accepted (an empty key included); callers
// that need a minimum key strength check it themselves.
class Hmac {
 public:
  using Code = std::array<std::uint8_t, 32>;

  static Code sha256(ByteView key, ByteView message);

  // Compares without an early exit, so the time taken does not tell how many leading bytes match.
  // Different lengths compare unequal; lengths are not treated as secret.
  static bool constantTimeEqual(ByteView left, ByteView right);

  // Throws CryptoError(libraryFailure) if the MAC cannot be set up (a broken OpenSSL installation).
  explicit Hmac(ByteView key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void update(ByteView bytes);
  void update(std::string_view text) {
    update(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Ends this MAC; the object must not be updated afterwards.
  Code finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
