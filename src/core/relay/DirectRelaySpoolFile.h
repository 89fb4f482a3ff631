#pragma once

#include <cstdint>
#include <filesystem>

#include "core/relay/DirectRelaySpoolError.h"
#include "platform/encoding/Bytes.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {

class DirectRelaySpoolDirectory;

// One spool file, open for reading and writing, deleted when it is dropped. Its bytes count against
// the spool directory's limits from the moment they are appended until the file is dropped.
// Not thread-safe: its spool guards it.
class DirectRelaySpoolFile {
 public:
  DirectRelaySpoolFile(DirectRelaySpoolDirectory& directory, std::filesystem::path path, FileDescriptor fd);
  ~DirectRelaySpoolFile();
  DirectRelaySpoolFile(const DirectRelaySpoolFile&) = delete;
  DirectRelaySpoolFile& operator=(const DirectRelaySpoolFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::int64_t size() const { return size_; }

  // Writes at the end. Throws DirectRelaySpoolError (the directory's limits, fileWriteFailed);
  // nothing is counted for bytes not written.
  void append(ByteView bytes);
  // Exactly `count` bytes from `offset`, which with `count` lies within size(). Throws
  // DirectRelaySpoolError fileReadFailed on an error or a short read.
  Bytes read(std::int64_t offset, std::size_t count) const;
  // Closes the descriptor; the file stays until the object is dropped. Further appends fail.
  void closeForWriting();

 private:
  DirectRelaySpoolDirectory& directory_;
  std::filesystem::path path_;
  FileDescriptor fd_;
  std::int64_t size_ = 0;
};

}  // namespace kestrova
