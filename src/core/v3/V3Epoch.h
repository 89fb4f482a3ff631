#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// An epoch names one life of the agent's change journal. It is a plain string of 1 to 128 bytes,
// each A-Z, a-z, 0-9 or "-" (no "_", no "." and no ":", so it can never contain the separator of an
// anchor or a folder version). This class holds the checks shared by the text forms.
class V3Epoch {
 public:
  static constexpr std::size_t maxLength = 128;

  static bool isValid(std::string_view text);

  // The sequence number spelled by `text`: one or more ASCII digits (leading zeros allowed), read in
  // base 10. Nothing for empty text, any other byte (sign, space, dot), or a value beyond INT64_MAX.
  static std::optional<std::int64_t> parseSeq(std::string_view text);

  // The text form shared by anchors and folder versions: a valid epoch, `separator`, and a sequence
  // as parseSeq reads it; the last separator splits. Nothing for anything else.
  struct Position {
    std::string epoch;
    std::int64_t seq;
  };
  static std::optional<Position> parsePosition(std::string_view text, char separator);
  // The epoch, the separator and the sequence in shortest decimal form.
  static std::string formatPosition(std::string_view epoch, char separator, std::int64_t seq);
};

}  // namespace kestrova
