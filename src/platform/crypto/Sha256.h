#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// SHA-256, one-shot or incremental.
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  static Digest hash(ByteView bytes);
  static Digest hash(std::string_view text) {
    return hash(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView bytes);
  // Ends this hash; the object must not be updated afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
