#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/RootDirectory.h"

namespace kestrova {

// The one name form of the temporary files the agent makes inside served folders (a file being
// created, an upload being put in place, new contents before they replace a file):
//   "." "kestrova-" <purpose> "-" <UUID, 36 characters> ".tmp"
// <purpose> is 1 to 16 lower-case ASCII letters or digits ("v3", "upload", "create"). The name is
// at most 67 bytes whatever the destination's name, so a destination of the longest legal name
// still has a temporary beside it; it starts with "." so listings and the index pass over it, and
// a crash that leaves one behind is mended by sweep().
class ServedTemporaryName {
 public:
  static constexpr std::size_t maxLength = 67;

  // A fresh name. Throws std::invalid_argument for a purpose outside the form.
  static std::string make(std::string_view purpose);
  // Whether `name` has the form above.
  static bool matches(std::string_view name);
  // Whether `name` has the form earlier versions gave these files, which a crash may have left:
  // "." <destination's name> (".kestrova-upload-" | ".kestrova-create-") <UUID>.
  static bool matchesEarlierForm(std::string_view name);

  // A temporary this process is making: sweep() passes over its name for as long as the claim
  // lives, however old the file's times are (a write held up behind a hung disk or a busy index
  // leaves its file untouched for as long as that lasts). Names are claimed process-wide.
  class Claim {
   public:
    explicit Claim(std::string name);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    const std::string name_;
  };
  // Whether a Claim on `name` lives now.
  static bool claimed(std::string_view name);

  // Removes the regular files of either form anywhere below `root` (walked beneath its descriptor,
  // links never followed, hidden folders included) last modified before `modifiedBefore` and not
  // claimed, so that a write still running is never touched. Answers the removed names relative to the root;
  // folders that cannot be read are passed over. Adds to `foldersWithYoungerOnes`, when given, each
  // folder (relative to the root) where a younger one was left, and each that could not be read in
  // full (readdir failing part-way, or an entry's examination failing for another reason than the
  // entry being gone), so that a later sweep looks at it again. Never throws for the file system's sake.
  // Each call on the disk renews the calling thread's innermost mark as it ends
  // (ServedDiskCalls::progressed), so a sweep run as a call on the root is judged by its progress.
  static std::vector<std::filesystem::path> sweep(const RootDirectory& root,
                                                  std::chrono::system_clock::time_point modifiedBefore,
                                                  std::vector<std::filesystem::path>* foldersWithYoungerOnes = nullptr);

  // As sweep(), in the given folders only (relative to the root, not below them): the later sweep
  // of what an earlier one left to age, without walking the whole root again. `folders` keeps those
  // that still hold a younger one.
  static std::vector<std::filesystem::path> sweepFolders(const RootDirectory& root,
                                                         std::chrono::system_clock::time_point modifiedBefore,
                                                         std::vector<std::filesystem::path>& folders);
};

}  // namespace kestrova
