#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/v3/V3Anchor.h"
#include "core/v3/V3IndexStatus.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3Root.h"

namespace kestrova {

// Everything a client needs before it lists anything. All keys always written and required.
//
// The agent keeps, and a client may check: protocolVersion is 1; anchor.epoch equals epoch; roots
// is not empty and no two share a rootID; each rootItemID names a folder without parent whose
// folder version carries `epoch`; limits.listMax <= 1000 and responsePlaintextMaxBytes <= 524288.
// Decoding does not check these.
struct V3HelloResponse {
  std::int64_t protocolVersion = 0;
  std::string epoch;  // the index's epoch; every anchor, folder version and cursor is bound to it
  V3Anchor anchor;    // the change-log position at the time of the answer
  std::vector<V3Root> roots;
  std::int64_t rootsVersion = 0;  // starts at 1; every changes answer carries the same number
  V3IndexStatus index;
  V3Limits limits;

  friend bool operator==(const V3HelloResponse&, const V3HelloResponse&) = default;
};

JsonValue encodeJson(const V3HelloResponse& response, const JsonFormat& format);
V3HelloResponse decodeJson(const JsonReader& reader, JsonTag<V3HelloResponse>);

}  // namespace kestrova
