#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

class Hex {
 public:
  // Lowercase, two digits a byte.
  static std::string encode(ByteView bytes);
  // Accepts either letter case; an odd length or a non-hex character gives nothing.
  static std::optional<Bytes> decode(std::string_view text);
};

}  // namespace kestrova
