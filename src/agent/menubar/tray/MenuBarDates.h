#pragma once

#include <string>

#include "platform/time/Date.h"

namespace kestrova {

// Dates in the windows, worded by ICU for the process's default locale.
struct MenuBarDates {
  // `date` relative to `now` in the short units style, in the largest unit that fits: "5 sec.
  // ago", "3 min. ago", "in 2 hr." in English.
  static std::string relative(Date date, Date now);
  // The time of day alone in the locale's short time style ("3:07 PM" in US English), in the
  // process's time zone.
  static std::string shortTime(Date date);
};

}  // namespace kestrova
