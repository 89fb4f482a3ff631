#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Replaces a file's contents all at once. The bytes go to a new temporary file in the destination's
// folder, named "." + the file name + "." + a new UUID + the caller's suffix and created exclusively
// (never through a symbolic link) with mode 0600; it is given its final mode before the first byte,
// written, flushed to disk and renamed over the destination, and the folder is then flushed so the
// rename survives a crash. A reader sees the old or the new contents, never a mix. On any failure
// the destination is untouched, the temporary file is removed and the error is thrown:
// std::system_error naming the step, or whatever the writer threw.
class AtomicFile {
 public:
  struct Options {
    mode_t mode = 0644;  // set exactly: the umask does not narrow it
    // Ends the temporary file's name, for code that recognises such files by it.
    std::string temporarySuffix;
  };

  // The temporary file while the writer fills it.
  class Output {
   public:
    // Writes every byte. Throws std::system_error.
    void append(ByteView bytes);
    void append(std::string_view text) {
      append(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

   private:
    friend class AtomicFile;
    Output(int fd, const std::filesystem::path& destination) : fd_(fd), destination_(destination) {}
    const int fd_;
    const std::filesystem::path& destination_;
  };
  // Fills the temporary file, for contents too large to hold in memory at once.
  using Writer = std::function<void(Output& output)>;

  static void write(const std::filesystem::path& destination, const Options& options, const Writer& writer);
  static void write(const std::filesystem::path& destination, ByteView contents, const Options& options);
  static void write(const std::filesystem::path& destination, std::string_view contents, const Options& options) {
    write(destination, ByteView(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()), options);
  }
  static void write(const std::filesystem::path& destination, ByteView contents, mode_t mode = 0644) {
    write(destination, contents, Options{mode, {}});
  }
  static void write(const std::filesystem::path& destination, std::string_view contents, mode_t mode = 0644) {
    write(destination, contents, Options{mode, {}});
  }

  // Removes the temporary files that writes cut short by a crash left in `folder` (not below it):
  // regular files named as above, with any suffix of one "." and lower-case letters, last modified
  // before `modifiedBefore` so that a write still running in another process is never touched.
  // Returns the paths removed; a folder that cannot be listed gives none.
  static std::vector<std::filesystem::path> removeOrphans(const std::filesystem::path& folder,
                                                          std::filesystem::file_time_type modifiedBefore);
};

}  // namespace kestrova
