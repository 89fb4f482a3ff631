#pragma once

#include <string_view>

#include "core/records/Identifier.h"

namespace kestrova {

struct DirectTransportSessionIDTag {
  static constexpr std::string_view typeName = "DirectTransportSessionID";
};

// The identifier of one encrypted-transport session, fixed at pairing. Never empty; in JSON a bare
// string, and an empty string fails to decode with "DirectTransportSessionID cannot be empty".
using DirectTransportSessionID = Identifier<DirectTransportSessionIDTag>;

}  // namespace kestrova
