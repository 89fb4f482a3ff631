#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrova {

// Relay URLs put their routes under the base URL's own path. These join percent-encoded pieces.
struct DirectRelayURLPath {
  // `text` without its leading and trailing "/".
  static std::string_view trimmedSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
  }

  // "/" + the non-empty pieces joined by "/"; "/" when all are empty.
  static std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string path;
    for (const std::string_view piece : pieces) {
      if (piece.empty()) continue;
      path += "/";
      path += piece;
    }
    return path.empty() ? "/" : path;
  }
};

}  // namespace kestrova
