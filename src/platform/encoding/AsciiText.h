#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrova {

// Case and range tests on ASCII letters only, whatever the process locale: header names, methods
// and schemes are ASCII by their grammar, and a locale's rules must never change how they compare.
struct AsciiText {
  static std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& character : out) {
      if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return out;
  }

  static std::string uppercased(std::string_view text) {
    std::string out(text);
    for (char& character : out) {
      if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    }
    return out;
  }

  // Whether every byte is below 0x80.
  static bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }
};

}  // namespace kestrova
