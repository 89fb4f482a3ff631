#pragma once

#include "platform/json/JsonFormat.h"

namespace kestrova {

// The one JSON form of the agent's own documents (status.json and heartbeat.jsonl, roots.json,
// power-state.json, the authorize-root payload): pretty-printed, keys sorted, "/" written as "\/",
// dates as ISO-8601 whole seconds in UTC, integral doubles without a fraction.
inline JsonFormat agentDocumentFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = true;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  format.fractionOnIntegralDoubles = false;
  return format;
}

}  // namespace kestrova
