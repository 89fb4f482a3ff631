#pragma once

#include <cstdint>
#include <functional>

namespace kestrova {

// Bytes of a content download so far and the total expected; may be called from any thread.
using DirectLanContentProgress = std::function<void(std::int64_t received, std::int64_t total)>;

}  // namespace kestrova
