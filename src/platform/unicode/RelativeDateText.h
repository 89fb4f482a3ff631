#pragma once

#include <string>

#include "platform/time/Date.h"

namespace kestrova {

// `date` relative to `now`, worded by ICU for the process's default locale in the short units
// style and the largest unit that fits: "30 sec. ago", "3 min. ago", "2 days ago", "in 2 hr." in
// English. Empty when the locale's data cannot word it.
std::string relativeDateText(Date date, Date now);

}  // namespace kestrova
