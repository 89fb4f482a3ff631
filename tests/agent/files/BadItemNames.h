#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/v3/V3NameProblem.h"

namespace kestrova::testing {

// Names that every route giving an item a name refuses alike, on V3 (create, upload) and on the
// path-based routes (create, create by upload, rename, move): what a V3 route answers
// (nameInvalid with `problem`) and what a path-based route answers (400 with `message`).
struct BadItemName {
  const char* what;
  std::string name;
  V3NameProblem problem;
  std::string message;
};

inline std::vector<BadItemName> badItemNames() {
  const std::string invalid = "invalid item name";
  const std::string control = "invalid item name: control characters are not allowed";
  const std::string hidden = "invalid item name: names starting with \".\" are hidden on this computer and would not sync";
  const auto forbidden = V3NameProblem::forbiddenCharacter;
  return {
      {"U+0001", "a\x01z", forbidden, control},
      {"tab", "a\tz", forbidden, control},
      {"line feed", "a\nz", forbidden, control},
      {"carriage return", "a\rz", forbidden, control},
      {"escape", "\x1b[0m", forbidden, control},
      {"DEL", "a\x7f", forbidden, control},
      {"NUL", std::string("a\0z", 3), forbidden, control},
      {"a control before a hidden prefix", ".\t", forbidden, control},
      {"slash", "a/z", forbidden, invalid},
      {"empty", "", V3NameProblem::empty, invalid},
      {"dot", ".", V3NameProblem::dotName, invalid},
      {"dot-dot", "..", V3NameProblem::dotName, invalid},
      {"hidden", ".profile", V3NameProblem::hidden, hidden},
      {"too long", std::string(256, 'n'), V3NameProblem::tooLong, "invalid item name: longer than 255 UTF-8 bytes"},
  };
}

// Every byte but letters and digits as %XX, as a phone puts a name in a path.
inline std::string percentEncodedName(const std::string& name) {
  std::string encoded;
  for (const char byte : name) {
    const auto value = static_cast<unsigned char>(byte);
    if ((value >= 'a' && value <= 'z') || (value >= 'A' && value <= 'Z') || (value >= '0' && value <= '9')) {
      encoded.push_back(byte);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", value);
      encoded += escape;
    }
  }
  return encoded;
}

// The name as a JSON string, every byte below 0x20 and DEL as \u00XX.
inline std::string jsonStringOf(const std::string& name) {
  std::string text = "\"";
  for (const char byte : name) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x20 || value == 0x7F || byte == '"' || byte == '\\') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", value);
      text += escape;
    } else {
      text.push_back(byte);
    }
  }
  return text + "\"";
}

}  // namespace kestrova::testing
