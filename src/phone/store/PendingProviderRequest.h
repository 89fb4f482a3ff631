#pragma once

#include <filesystem>
#include <optional>

#include "phone/store/ProviderRequest.h"

namespace kestrova {

// One request file found waiting in the request folder.
struct PendingProviderRequest {
  std::filesystem::path file;
  std::optional<ProviderRequest> request;  // nothing when the file could not be read or decoded
};

}  // namespace kestrova
