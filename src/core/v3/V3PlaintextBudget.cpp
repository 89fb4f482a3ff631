/*
 * Keeps a running byte total for one answer page and decides whether the next element still fits.
 * The constructor sets the starting total; admit() and resize() change it only when they return
 * true.
 */
#include "core/v3/V3PlaintextBudget.h"

#include <limits>
#include <string>

namespace kestrova {

const V3Cursor& V3PlaintextBudget::longestCursor() {
  static const V3Cursor cursor = *V3Cursor::fromRawValue(std::string(V3Cursor::maxLength, 'A'));
  return cursor;
}

std::int64_t V3PlaintextBudget::saturatingAdd(std::int64_t left, std::int64_t right) noexcept {
  std::int64_t sum = 0;
  // Addition overflows only when both operands have the same sign, so the sign of right tells
  // which end was passed.
  if (__builtin_add_overflow(left, right, &sum)) {
    return right > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

bool V3PlaintextBudget::admit(std::int64_t elementBytes) noexcept {
  const std::int64_t total = saturatingAdd(used_, elementBytes);
  // With limit 100 and 20 bytes used, a first element of 90 is admitted and brings the total to
  // 110; a second of 5 is then refused.
  if (entries_ > 0 && total > limit_) return false;
  used_ = total;
  ++entries_;
  return true;
}

bool V3PlaintextBudget::resize(std::int64_t oldBytes, std::int64_t newBytes) noexcept {
  // Subtracting a negated minimum would overflow; no real size comes near it.
  const std::int64_t withoutOld =
      oldBytes == std::numeric_limits<std::int64_t>::min() ? used_ : saturatingAdd(used_, -oldBytes);
  const std::int64_t total = saturatingAdd(withoutOld, newBytes);
  if (total > limit_ && entries_ > 1) return false;
  used_ = total;
  return true;
}

}  // namespace kestrova
