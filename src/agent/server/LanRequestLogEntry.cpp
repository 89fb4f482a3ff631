/*
 * Renders a log entry as a JSON value and supplies its number and time formats. encodeJson()
 * passes the time through timeText() but takes ms as it stands, so the rounding by milliseconds()
 * has to happen before the entry is encoded.
 */
#include "agent/server/LanRequestLogEntry.h"

#include <cmath>
#include <cstdio>

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

double LanRequestLogEntry::milliseconds(std::int64_t elapsedNanoseconds) {
  return std::round(static_cast<double>(elapsedNanoseconds) / 100000.0) / 10.0;
}

std::string LanRequestLogEntry::timeText(Date time) {
  // Floored, so that dates before 1970 agree with the whole seconds that dates::iso8601 writes.
  const auto floorDiv = [](std::int64_t value, std::int64_t by) { return value / by - (value % by < 0 ? 1 : 0); };
  const std::int64_t sinceEpochMs = floorDiv(time.time_since_epoch().count(), 1000);
  // The result is 0 to 999 even before 1970: a count of -1 floors to -1 ms, and -1 + 1000 gives
  // 999, where plain division would give 0.
  const std::int64_t millisecond = sinceEpochMs - floorDiv(sinceEpochMs, 1000) * 1000;
  std::string text = dates::iso8601(time);
  // The 'Z' comes off so that the fraction can go between the seconds and it.
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millisecond));
  return text + fraction + "Z";
}

JsonValue encodeJson(const LanRequestLogEntry& entry, const JsonFormat& format) {
  JsonObjectBuilder builder(format);
  builder.add("time", LanRequestLogEntry::timeText(entry.time));
  builder.addIfPresent("remote", entry.remote);
  builder.add("transport", entry.transport);
  builder.addIfPresent("method", entry.method);
  builder.addIfPresent("path", entry.path);
  builder.add("auth", entry.auth);
  builder.addIfPresent("status", entry.status);
  builder.add("bytes", entry.bytes);
  builder.add("ms", entry.ms);
  return builder.build();
}

}  // namespace kestrova
