#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "phone/store/ProviderRequest.h"

namespace kestrova {

// What one drain of the request folder did.
struct ProviderRequestDrainResult {
  std::vector<ProviderRequest> handled;  // handed to the handler successfully, in drain order
  std::vector<Uuid> skippedDuplicateIDs;  // already processed: their files were deleted unhandled
  std::int64_t discardedMalformedCount = 0;  // unreadable or undecodable files deleted
  std::optional<Uuid> failedRequestID;  // the request whose handler threw; the drain stopped there
  std::exception_ptr failure;           // what that handler threw
};

}  // namespace kestrova
