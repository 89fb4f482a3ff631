/*
 * Words a point in time through ICU's default-locale formatter and hands it back as UTF-8.
 */
#include "agent/menubar/tray/MenuBarDates.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrova {

std::string MenuBarDates::shortTime(Date date) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
  // ICU returns null when it cannot make a formatter; the caller then gets an empty string.
  if (!format) return {};
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  format->format(static_cast<UDate>(milliseconds), text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace kestrova
