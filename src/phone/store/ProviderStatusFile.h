#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "phone/store/ProviderStatus.h"

namespace kestrova {

// "provider-status.json" in the shared container (providerFileFormat: compact, sorted keys, "\/",
// dates as seconds since 2001), replaced whole on each write so a reader sees the old or the new
// contents. No lock: of two updates racing from different processes the later write wins.
struct ProviderStatusFile {
  // The completed-request bound this file offers for ProviderStatus::recordCompleted.
  static constexpr std::int64_t completedRequestIDLimit = 64;

  static std::filesystem::path url(const std::filesystem::path& container);

  // Nothing when there is no file; a file that cannot be read or decoded throws (std::system_error
  // or JsonError).
  static std::optional<ProviderStatus> read(const std::filesystem::path& container);
  // Creates the container with mode 0700 when missing; the file gets mode 0600. Throws
  // std::system_error.
  static void write(const std::filesystem::path& container, const ProviderStatus& status);

  // Applies `change` to the stored status and writes the result with updatedAt = `now`, whatever
  // `change` set; returns what was written. A missing, unreadable or damaged file counts as a fresh
  // status (counts 0, nothing completed, no repair needed), so a damaged file is replaced here while
  // read() reports it. When `change` throws, nothing is written and its error passes through.
  static ProviderStatus update(const std::filesystem::path& container, Date now,
                               const std::function<void(ProviderStatus&)>& change);
};

}  // namespace kestrova
