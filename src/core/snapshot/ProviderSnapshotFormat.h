#pragma once

#include "platform/json/JsonFormat.h"

namespace kestrova {

// provider-snapshot.json, written by the agent and by the phone side alike: pretty-printed with
// "key" : value, keys sorted, "/" written as "\/", dates as ISO-8601 whole seconds in UTC (a date
// with a fraction does not read back).
inline JsonFormat providerSnapshotFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = true;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

// item-identities.json: the same but compact, with no white space at all.
inline JsonFormat providerItemIdentityStateFormat() {
  JsonFormat format = providerSnapshotFormat();
  format.pretty = false;
  return format;
}

}  // namespace kestrova
