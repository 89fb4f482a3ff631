#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// The outcome of one chunk. The wire text is the case name; any other text fails to decode.
enum class V3UploadChunkStatus {
  accepted,         // written at the offset
  alreadyReceived,  // the offset lies before the staged end: a repeated chunk, nothing written
  offsetMismatch,   // the offset lies beyond the staged end: nothing written
};

template <>
struct WireEnumTraits<V3UploadChunkStatus> {
  static constexpr std::string_view name = "V3UploadChunkStatus";
  static constexpr std::array<std::pair<V3UploadChunkStatus, std::string_view>, 3> cases{{
      {V3UploadChunkStatus::accepted, "accepted"},
      {V3UploadChunkStatus::alreadyReceived, "alreadyReceived"},
      {V3UploadChunkStatus::offsetMismatch, "offsetMismatch"},
  }};
};

}  // namespace kestrova
