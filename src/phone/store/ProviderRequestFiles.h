#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "phone/store/PendingProviderRequest.h"
#include "phone/store/ProviderRequest.h"

namespace kestrova {

// The request folder of the shared container: one JSON file per request (providerFileFormat),
// named ProviderRequest::fileName(), published atomically so a reader sees a whole file or none.
// No lock guards the folder; files whose names fail isRequestFileName (temporary files of
// atomic writes among them) are never read nor removed.
struct ProviderRequestFiles {
  // The container with "provider-requests" appended.
  static std::filesystem::path directory(const std::filesystem::path& container);

  // Creates the folder (and any missing folder above it) with mode 0700 when missing and writes the
  // request under its file name with mode 0600; returns the file's path. Throws std::system_error
  // from the file system.
  static std::filesystem::path write(const std::filesystem::path& container, const ProviderRequest& request);

  // Whether `name` is a request file name: after any leading "-", 13 ASCII digits, "-", then a UUID
  // in either letter case and ".json" (that case exactly).
  static bool isRequestFileName(std::string_view name);

  // The request files waiting, oldest first (by name: the zero-padded milliseconds, then the
  // UUID text), at most max(limit, 0). A file that cannot be read or decoded comes back without a
  // request. A missing folder gives none; a folder that cannot be listed throws std::system_error.
  static std::vector<PendingProviderRequest> pending(const std::filesystem::path& container, std::int64_t limit);

  // Deletes the file; one that is already gone counts as deleted. Throws std::system_error.
  static void remove(const PendingProviderRequest& pending);
};

}  // namespace kestrova
