#pragma once

#include <string_view>

namespace kestrova {

// The plain-text bodies of V3 refusals, sent exactly so: no line feed follows.
struct V3PlainBody {
  static constexpr std::string_view unauthorized = "unauthorized";
  static constexpr std::string_view replayed = "replayed request";
  static constexpr std::string_view upgradeRequired = "upgrade required";
  static constexpr std::string_view methodNotAllowed = "method not allowed";
  static constexpr std::string_view updateApp = "update the Kestrova app";
};

}  // namespace kestrova
