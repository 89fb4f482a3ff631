#pragma once

#include <cstdint>

#include "core/v3/V3IndexState.h"

namespace kestrova {

// Progress of the agent's folder index, as the hello answer reports it. All keys always written and
// required.
struct V3IndexStatus {
  V3IndexState state = V3IndexState::crawling;
  std::int64_t itemCount = 0;
  std::int64_t listedFolderCount = 0;  // folders and packages whose children are listed

  friend bool operator==(const V3IndexStatus&, const V3IndexStatus&) = default;
};

JsonValue encodeJson(const V3IndexStatus& status, const JsonFormat& format);
V3IndexStatus decodeJson(const JsonReader& reader, JsonTag<V3IndexStatus>);

}  // namespace kestrova
