#pragma once

#include <string>

#include "platform/time/Date.h"

namespace kestrova {

// Times of day in the windows, worded by ICU for the process's default locale (relative dates:
// MenuBarFormat::relative).
struct MenuBarDates {
  // The time of day alone in the locale's short time style ("3:07 PM" in US English), in the
  // process's time zone.
  static std::string shortTime(Date date);
};

}  // namespace kestrova
