/*
 * Orders UTF-8 names through one shared ICU collator, either by direct comparison or by building
 * byte keys. Both paths use the same instance, which is what keeps their orders in agreement. ICU
 * failures and overlong texts leave as UnicodeError.
 */
#include "platform/unicode/UnicodeCollator.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>

#include "platform/unicode/UnicodeError.h"

namespace kestrova {
namespace {

void check(UErrorCode status, std::string_view operation) {
  if (U_FAILURE(status)) throw UnicodeError::libraryFailure(operation, u_errorName(status));
}

// ICU takes 32-bit lengths, so a longer text is refused before the cast could change its size. The
// piece only borrows the bytes.
icu::StringPiece pieceOf(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw UnicodeError::textTooLong(text.size());
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// Built once and then only read: the library's const comparison and key functions may be shared
// between threads.
const icu::Collator& displayCollator() {
  // A local static is initialised by one thread while others wait. If the set-up throws, the next
  // call tries again.
  static const std::unique_ptr<icu::Collator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    check(status, "creating the collator");
    // Secondary strength: base letters and accents decide, letter case does not.
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    check(status, "configuring the collator");
    return collator;
  }();
  return *instance;
}

}  // namespace

int UnicodeCollator::compare(std::string_view left, std::string_view right) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = displayCollator().compareUTF8(pieceOf(left), pieceOf(right), status);
  check(status, "comparing");
  return static_cast<int>(result);
}

std::string UnicodeCollator::sortKey(std::string_view text) {
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(pieceOf(text));
  const icu::Collator& collator = displayCollator();
  // A first guess from the UTF-16 length: 3 units give a 22-byte buffer.
  std::string key(static_cast<std::size_t>(source.length()) * 2 + 16, '\0');
  for (;;) {
    // The returned length counts the terminating zero byte the library appends.
    const int32_t needed =
        collator.getSortKey(source, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    // A result of zero or less would give no usable size for the key or for another attempt.
    if (needed <= 0) throw UnicodeError::libraryFailure("building a sort key", "U_INTERNAL_PROGRAM_ERROR");
    if (static_cast<std::size_t>(needed) <= key.size()) {
      // Drops the terminating zero, so the key holds only bytes that take part in the ordering.
      key.resize(static_cast<std::size_t>(needed) - 1);
      return key;
    }
    // The key did not fit, but the call reported the full size, so the next pass has enough room.
    key.assign(static_cast<std::size_t>(needed), '\0');
  }
}

}  // namespace kestrova
