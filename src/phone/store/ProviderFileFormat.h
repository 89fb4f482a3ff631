#pragma once

#include "platform/json/JsonFormat.h"

namespace kestrova {

// The JSON settings of the files the phone app and its file-provider side exchange in the shared
// container (request files and the status file): compact, keys sorted, "/" escaped, dates as a
// number of seconds since 2001-01-01T00:00:00Z. Writers and readers of those files use this alone.
inline JsonFormat providerFileFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::secondsSince2001;
  format.pretty = false;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

}  // namespace kestrova
