#pragma once

#include <filesystem>

namespace kestrova {

// Flushes what is already written to stable storage, for a file finished by other means (a
// database a library wrote) and for the folder whose entries just changed, so a rename survives
// a crash. Both throw std::system_error naming the step and path.
struct DurableSync {
  static void syncFile(const std::filesystem::path& file);
  static void syncFolder(const std::filesystem::path& folder);
};

}  // namespace kestrova
