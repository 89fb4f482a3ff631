#pragma once

#include "core/records/PlatformKind.h"

namespace kestrova {

// Reads a platform from pairing messages, which name it exactly: any text but the four raw values
// fails with dataCorrupted, where stored records would read it leniently as unknown.
PlatformKind decodeStrictPlatformKind(const JsonReader& reader);

}  // namespace kestrova
