#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova {

// The Content-Range value of a 206 answer, read by exactly this grammar and nothing looser:
//   "bytes" SP first-digits "-" last-digits "/" ( length-digits | "*" )
// lower-case "bytes", one blank, ASCII digits only: no signs, no other blanks, nothing before or
// after. A number too large for a signed 64-bit integer is unreadable, not an error of the grammar.
struct DirectLanContentRange {
  std::int64_t start = 0;              // first byte position sent
  std::int64_t end = 0;                // last byte position sent, never below start
  std::optional<std::int64_t> total;   // complete length; absent for "*" or an unreadable number

  // The three numbers of a value the grammar accepts, each absent when unreadable; `total` is also
  // absent for "*", which `totalIsUnknown` tells apart. Nothing when the grammar rejects the value.
  struct Fields {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> total;
    bool totalIsUnknown = false;
  };
  static std::optional<Fields> scan(std::string_view headerValue);

  // Nothing when the grammar rejects the value, a position is unreadable, or end < start. It
  // compares nothing with an expected offset or size: the callers do.
  static std::optional<DirectLanContentRange> parse(std::string_view headerValue);

  friend bool operator==(const DirectLanContentRange&, const DirectLanContentRange&) = default;
};

}  // namespace kestrova
