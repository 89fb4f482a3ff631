#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode/UnicodeGeneralCategory.h"

namespace kestrova {

// The one place where the system normalises, case-folds and classifies Unicode text. All text is
// UTF-8 in std::string. Every operation first replaces each ill-formed UTF-8 sequence with U+FFFD
// (one replacement per maximal ill-formed subpart), so the results are always well-formed UTF-8 and
// never depend on how a library treats broken input. Pure ASCII text takes a fast path with the
// same results. All functions are safe to call from any thread.
//
// Results follow the Unicode version of the linked library (see unicodeVersion()). Anything that
// stores a folded or normalised form, such as a sort key column, depends on that version: a store
// that keeps such values across runs records icuVersion() and rebuilds them when it changes.
class UnicodeText {
 public:
  // Canonical composition (NFC) and canonical decomposition (NFD).
  static std::string nfc(std::string_view text);
  static std::string nfd(std::string_view text);

  // Full, locale-independent Unicode default case folding (the C and F mappings; no Turkic T
  // mappings). May change the length ("ß" folds to "ss"). The result is not re-normalised.
  static std::string caseFold(std::string_view text);

  // Full lower-casing in the root locale, so the result never depends on the user's language.
  static std::string lowercased(std::string_view text);

  // The user-perceived characters (extended grapheme clusters) of the text, in order; a letter with
  // its combining marks stays one character.
  static std::vector<std::string> characters(std::string_view text);

  // The text's Unicode scalars, ill-formed sequences replaced as above.
  static std::u32string scalars(std::string_view text);

  // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
  static bool isWellFormedUtf8(std::string_view text);
  // The text with each ill-formed sequence replaced by U+FFFD; well-formed text comes back as is.
  static std::string wellFormedUtf8(std::string_view text);

  // The scalar that starts at byte `offset` (less than the text's size) and its length in bytes.
  // An ill-formed sequence gives U+FFFD with the length of its maximal ill-formed subpart (at
  // least one byte), so stepping by `length` visits the same scalars as scalars() does.
  struct DecodedScalar {
    char32_t scalar;
    std::size_t length;
    bool wellFormed;
  };
  static DecodedScalar scalarAt(std::string_view text, std::size_t offset);

  // Appends the UTF-8 bytes of `scalar`, which must be a Unicode scalar value (at most U+10FFFF,
  // not a surrogate).
  static void appendUtf8(std::string& out, char32_t scalar);

  // Counting by lead bytes (every byte but 10xxxxxx), which is the number of scalars in
  // well-formed text: the count, and the longest prefix holding at most `limit` of them. A cut
  // never splits a well-formed sequence.
  static std::size_t leadByteCount(std::string_view text);
  static std::string_view leadingScalars(std::string_view text, std::size_t limit);

  static UnicodeGeneralCategory generalCategory(char32_t scalar);

  // The version of the Unicode library in use ("72.1") and of the Unicode data it carries ("15.0").
  static std::string icuVersion();
  static std::string unicodeVersion();
};

}  // namespace kestrova
