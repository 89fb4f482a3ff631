#pragma once

#include <cstdint>

namespace kestrova {

// Fixed bounds of the upload exchange.
struct V3UploadRules {
  // The most bytes one chunk request may carry, and the chunk size the agent announces.
  static constexpr std::int64_t maxChunkBytes = 524288;
};

}  // namespace kestrova
