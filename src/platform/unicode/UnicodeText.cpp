/*
 * Normalises, folds, splits, decodes and classifies UTF-8 text, mostly on top of ICU. Operations
 * that hand text to ICU first pass it through a holder that replaces ill-formed sequences, while
 * scalar walks, repair and validation share one decoder and so agree on where each sequence ends.
 * ASCII input skips ICU in normalisation and case folding. The normalisers are created on first
 * use and then shared. ICU failures and texts too long for its 32-bit lengths are thrown as
 * UnicodeError.
 */
#include "platform/unicode/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/unicode/UnicodeError.h"

namespace kestrova {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// True for empty text as well, so the fast paths return an empty string without calling ICU.
bool isAscii(std::string_view text) {
  for (const char byte : text) {
    if (static_cast<unsigned char>(byte) >= 0x80) return false;
  }
  return true;
}

void checkICU(UErrorCode status, std::string_view operation) {
  if (U_FAILURE(status)) throw UnicodeError::libraryFailure(operation, u_errorName(status));
}

icu::StringPiece icuPieceOf(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw UnicodeError::textTooLong(text.size());
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// Tests the top two bits: UTF-8 continuation bytes have the form 10xxxxxx.
bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The library sees at most four bytes at a time, so texts of any length work.
UnicodeText::DecodedScalar decodeAt(std::string_view text, std::size_t offset) {
  // The offset must be below the text's size, since the first byte is read without a check.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data()) + offset;
  if (bytes[0] < 0x80) return {static_cast<char32_t>(bytes[0]), 1, true};
  // A scalar takes at most four bytes, so a window of four is enough for the macro.
  const int32_t window = static_cast<int32_t>(std::min<std::size_t>(4, text.size() - offset));
  int32_t index = 0;
  UChar32 scalar = 0;
  // The macro moves index past what it consumed and sets a negative scalar for ill-formed input.
  // For E2 82 41 it stops at index 2, so the error spans two bytes and the 41 is decoded next as
  // "A". A sequence cut off by the end of the text fails in the same way, because the window is
  // shorter.
  U8_NEXT(bytes, index, window, scalar);
  if (scalar < 0) return {U'\uFFFD', static_cast<std::size_t>(index), false};
  return {static_cast<char32_t>(scalar), static_cast<std::size_t>(index), true};
}

// Walks the text scalar by scalar; `visit(scalar, begin, length, wellFormed)` gets U+FFFD (with the
// span of the ill-formed bytes) for each ill-formed sequence.
template <class Visit>
void forEachScalar(std::string_view text, Visit visit) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const UnicodeText::DecodedScalar decoded = decodeAt(text, offset);
    visit(decoded.scalar, offset, decoded.length, decoded.wellFormed);
    // The decoded length is at least one byte even for bad input, so the loop always ends.
    offset += decoded.length;
  }
}

// Holds `text` as is when it is well-formed, otherwise a repaired copy.
class WellFormedText {
 public:
  // For well-formed input the view still points at the caller's bytes, which must outlive this
  // object.
  explicit WellFormedText(std::string_view text) : view_(text) {
    if (!UnicodeText::isWellFormedUtf8(text)) {
      repaired_ = UnicodeText::wellFormedUtf8(text);
      // From here the view points into the object's own string, so the object must stay where it
      // was built while the view is in use.
      view_ = repaired_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string repaired_;
  std::string_view view_;
};

// ICU owns the returned normaliser, so it is kept as a plain pointer and must not be deleted. A
// failed set-up throws and leaves the static uninitialised, so a later call tries again.
const icu::Normalizer2& composer() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    checkICU(status, "NFC set-up");
    return normalizer;
  }();
  return *instance;
}

const icu::Normalizer2& decomposer() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    checkICU(status, "NFD set-up");
    return normalizer;
  }();
  return *instance;
}

// Shared by nfc and nfd; the operation name only serves the error message. The source must live to
// the end of the function, because the piece given to ICU borrows its bytes.
std::string normalize(const icu::Normalizer2& normalizer, std::string_view text, std::string_view operation) {
  const WellFormedText source(text);
  const icu::StringPiece piece = icuPieceOf(source.view());
  UErrorCode status = U_ZERO_ERROR;
  // Most names are already in the wanted form; the checkICU is cheaper than a rewrite.
  const bool alreadyNormal = normalizer.isNormalizedUTF8(piece, status);
  checkICU(status, operation);
  // Returns the repaired view and not the argument, so ill-formed input still comes back with its
  // replacements.
  if (alreadyNormal) return std::string(source.view());
  std::string out;
  // The 8 spare bytes leave room for slight growth without a reallocation; the string can still
  // grow beyond them.
  out.reserve(source.view().size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  normalizer.normalizeUTF8(0, piece, sink, nullptr, status);
  checkICU(status, operation);
  return out;
}

}  // namespace

std::string UnicodeText::nfc(std::string_view text) {
  // ASCII characters neither compose with each other nor decompose, so both normal forms equal the
  // input.
  if (isAscii(text)) return std::string(text);
  return normalize(composer(), text, "NFC");
}

std::string UnicodeText::nfd(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return normalize(decomposer(), text, "NFD");
}

std::string UnicodeText::caseFold(std::string_view text) {
  if (isAscii(text)) {
    // In ASCII, default case folding maps exactly A-Z to a-z.
    std::string out(text);
    for (char& byte : out) {
      if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    }
    return out;
  }
  const WellFormedText source(text);
  std::string out;
  out.reserve(source.view().size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // Folding ignores context and may lengthen the text, which is why the output goes through a
  // growing sink and not a fixed buffer.
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icuPieceOf(source.view()), sink, nullptr, status);
  checkICU(status, "case folding");
  return out;
}

std::string UnicodeText::lowercased(std::string_view text) {
  const WellFormedText source(text);
  std::string out;
  out.reserve(source.view().size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so a Turkish default does not turn "I" into a
  // dotless i. Unlike folding, lower-casing keeps "ß" and gives a Greek capital sigma at the end
  // of a word its final form.
  icu::CaseMap::utf8ToLower("", 0, icuPieceOf(source.view()), sink, nullptr, status);
  checkICU(status, "lower-casing");
  return out;
}

std::vector<std::string> UnicodeText::characters(std::string_view text) {
  const WellFormedText source(text);
  // The break iterator reports offsets in UTF-16 units, so the text is converted once and each
  // piece is converted back below.
  const icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(icuPieceOf(source.view()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> boundaries(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  checkICU(status, "character boundaries");
  // The iterator refers to this string and does not own it, so utf16 must stay alive and unchanged
  // during the loop.
  boundaries->setText(utf16);
  std::vector<std::string> out;
  int32_t start = boundaries->first();
  // Each boundary ends one character and starts the next. "e", U+0301, "a" has boundaries 0, 2 and
  // 3, giving two strings. Empty text reaches DONE at once and gives an empty vector.
  for (int32_t end = boundaries->next(); end != icu::BreakIterator::DONE; start = end, end = boundaries->next()) {
    std::string character;
    // The temporary substring aliases the buffer, so the only copy made is the UTF-8 one.
    utf16.tempSubStringBetween(start, end).toUTF8String(character);
    out.push_back(std::move(character));
  }
  return out;
}

std::u32string UnicodeText::scalars(std::string_view text) {
  std::u32string out;
  // Each scalar takes at least one byte, so the byte count is an upper bound and the string does
  // not reallocate.
  out.reserve(text.size());
  forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t, bool) { out.push_back(scalar); });
  return out;
}

// One bad sequence makes the result false for good, though the walk still runs to the end. Empty
// text counts as well-formed.
bool UnicodeText::isWellFormedUtf8(std::string_view text) {
  bool wellFormed = true;
  forEachScalar(text, [&](char32_t, std::size_t, std::size_t, bool scalarWellFormed) {
    wellFormed = wellFormed && scalarWellFormed;
  });
  return wellFormed;
}

// Good sequences are copied byte for byte and each bad span becomes one three-byte U+FFFD: E2 82
// 41 turns into EF BF BD 41. The result can therefore be longer than the reserved size.
std::string UnicodeText::wellFormedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachScalar(text, [&](char32_t, std::size_t begin, std::size_t length, bool wellFormed) {
    if (wellFormed) {
      out.append(text.substr(begin, length));
    } else {
      out.append(kReplacementCharacter);
    }
  });
  return out;
}

UnicodeText::DecodedScalar UnicodeText::scalarAt(std::string_view text, std::size_t offset) {
  return decodeAt(text, offset);
}

// The limits follow the payload: 7 bits fit in one byte, 11 in two, 16 in three, and the rest take
// four. The lead byte carries the highest bits and each following byte six more. U+20AC takes the
// three-byte branch and gives E2 82 AC. Values are not checked, so the caller must pass a valid
// scalar.
void UnicodeText::appendUtf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

// Does not decode, so stray lead bytes in ill-formed text each count as one, and stray
// continuation bytes as none.
std::size_t UnicodeText::leadByteCount(std::string_view text) {
  const auto leads = std::count_if(text.begin(), text.end(), [](char byte) { return !isContinuationByte(byte); });
  return static_cast<std::size_t>(leads);
}

std::string_view UnicodeText::leadingScalars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (isContinuationByte(text[index])) continue;
    // The limit is tested at the next lead byte, after the last kept scalar's continuation bytes
    // have been passed. For "aéb" with limit 2 the cut falls before "b", at byte 3, so both bytes
    // of "é" stay. The result is a view into the caller's text, not a copy.
    if (count == limit) return text.substr(0, index);
    ++count;
  }
  // Reached when the text has no more than limit lead bytes, so it comes back whole.
  return text;
}

// Maps ICU's category constants one by one, so the enum's own order does not have to match ICU's
// numbering.
UnicodeGeneralCategory UnicodeText::generalCategory(char32_t scalar) {
  // Must come before the cast, as UChar32 is signed and a large char32_t value could turn
  // negative.
  if (scalar > 0x10FFFF) return UnicodeGeneralCategory::unassigned;
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(scalar)))) {
    case U_UPPERCASE_LETTER: return UnicodeGeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER: return UnicodeGeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER: return UnicodeGeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER: return UnicodeGeneralCategory::modifierLetter;
    case U_OTHER_LETTER: return UnicodeGeneralCategory::otherLetter;
    case U_NON_SPACING_MARK: return UnicodeGeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK: return UnicodeGeneralCategory::spacingMark;
    case U_ENCLOSING_MARK: return UnicodeGeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return UnicodeGeneralCategory::decimalNumber;
    case U_LETTER_NUMBER: return UnicodeGeneralCategory::letterNumber;
    case U_OTHER_NUMBER: return UnicodeGeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION: return UnicodeGeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION: return UnicodeGeneralCategory::dashPunctuation;
    // ICU's start and end punctuation are the open and close categories here; initial and final
    // quotation marks are separate ones.
    case U_START_PUNCTUATION: return UnicodeGeneralCategory::openPunctuation;
    case U_END_PUNCTUATION: return UnicodeGeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION: return UnicodeGeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION: return UnicodeGeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION: return UnicodeGeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL: return UnicodeGeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL: return UnicodeGeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL: return UnicodeGeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL: return UnicodeGeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR: return UnicodeGeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR: return UnicodeGeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR: return UnicodeGeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR: return UnicodeGeneralCategory::control;
    case U_FORMAT_CHAR: return UnicodeGeneralCategory::format;
    case U_SURROGATE: return UnicodeGeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return UnicodeGeneralCategory::privateUse;
    // Takes in ICU's own unassigned category along with any value not listed above.
    default: return UnicodeGeneralCategory::unassigned;
  }
}

// Asks the library loaded at run time, not the headers the code was built with. The local buffer
// is copied into the returned string.
std::string UnicodeText::icuVersion() {
  UVersionInfo version;
  u_getVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

// The Unicode data has its own version number, separate from the library's, so it needs its own
// query.
std::string UnicodeText::unicodeVersion() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

}  // namespace kestrova
