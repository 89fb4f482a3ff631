#pragma once

#include <cstdint>
#include <vector>

#include "core/v3/V3Anchor.h"
#include "core/v3/V3Change.h"

namespace kestrova {

// One answer of the change feed.
//
// The index keeps: changes holds at most one change per item (its latest) in ascending sequence
// order; on reset (since names another epoch, or a position the index no longer holds or has not
// reached) changes is empty, anchor is the current position and moreComing is false. A client
// applies nothing of a reset answer to its items. JSON: all five keys always written (also a false
// "reset") and required.
struct V3ChangesResponse {
  std::vector<V3Change> changes;
  V3Anchor anchor;  // send as `since` next time
  bool moreComing = false;
  bool reset = false;
  std::int64_t rootsVersion = 0;  // the same counter as in the hello answer

  friend bool operator==(const V3ChangesResponse&, const V3ChangesResponse&) = default;
};

JsonValue encodeJson(const V3ChangesResponse& response, const JsonFormat& format);
V3ChangesResponse decodeJson(const JsonReader& reader, JsonTag<V3ChangesResponse>);

}  // namespace kestrova
