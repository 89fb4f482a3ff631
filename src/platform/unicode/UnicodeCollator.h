#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// The order in which names are shown to people, as a file browser lists them: the root locale's
// collation with runs of digits compared by their value ("File 9" before "File 10") and letter case
// ignored ("apple" and "Apple" are equal) while accents still count. Every list the system shows
// sorted by name goes through this one collator, so the agent and the phone side agree. Ill-formed
// UTF-8 compares as if each bad sequence were U+FFFD. Safe to use from any thread.
class UnicodeCollator {
 public:
  // Negative when `left` comes first, zero when the two are equal in this order, positive otherwise.
  static int compare(std::string_view left, std::string_view right);

  // A byte string whose plain (memcmp) order is the order of compare(): for sorting many names,
  // build each key once and compare the keys.
  static std::string sortKey(std::string_view text);
};

}  // namespace kestrova
