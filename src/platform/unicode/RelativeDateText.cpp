/*
 * Picks a time unit from the distance between two dates, counts whole units and lets ICU word the
 * signed result.
 */
#include "platform/unicode/RelativeDateText.h"

#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdint>

namespace kestrova {

std::string relativeDateText(Date date, Date now) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(date - now).count();
  const std::int64_t magnitude = seconds < 0 ? -seconds : seconds;
  struct Step {
    std::int64_t below;  // seconds
    std::int64_t size;   // seconds in one unit
    URelativeDateTimeUnit unit;
  };
  static constexpr Step steps[] = {
      {60, 1, UDAT_REL_UNIT_SECOND},
      {3'600, 60, UDAT_REL_UNIT_MINUTE},
      {86'400, 3'600, UDAT_REL_UNIT_HOUR},
      {7 * 86'400, 86'400, UDAT_REL_UNIT_DAY},
      {30 * 86'400, 7 * 86'400, UDAT_REL_UNIT_WEEK},
      {365 * 86'400, 30 * 86'400, UDAT_REL_UNIT_MONTH},
      {INT64_MAX, 365 * 86'400, UDAT_REL_UNIT_YEAR},
  };
  // The limits rise, so the first one above the magnitude wins, and the INT64_MAX row ends the
  // search.
  const Step* step = steps;
  while (magnitude >= step->below) ++step;
  // The integer division drops the remainder toward zero and keeps the sign: 200 seconds ago
  // selects minutes and gives -3, while 13 days ahead selects weeks and gives 1.
  const double amount = static_cast<double>(seconds / step->size);

  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  // An ICU failure gives an empty string, not an exception.
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text;
  formatter.formatNumeric(amount, step->unit, text, status);
  if (U_FAILURE(status)) return {};
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace kestrova
