#pragma once

#include "platform/json/JsonFormat.h"

namespace kestrova {

// The JSON settings of the file-route result bodies, for the agent that writes them and the phone
// that reads them: compact, keys sorted byte-wise, dates as ISO-8601 UTC whole seconds ("Z"), and
// "/" written as "\/" as the agent's record encoder has always written it. Absent optional fields
// are left out, never written as null; a reader takes null for absent.
inline JsonFormat directLanFileResultFormat() {
  JsonFormat format;
  format.escapeSlashes = true;
  return format;
}

}  // namespace kestrova
