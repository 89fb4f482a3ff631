#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"
#include "platform/files/ExclusiveRename.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedTemporaryName.h"

namespace kestrova {

// A temporary file beside a destination in a served folder, named ServedTemporaryName::make(purpose)
// whatever the destination's name. The destination's folder is opened once, beneath its held root
// (RootDirectories), and the file is made, filled and put in place through that descriptor, so no
// link on the way and no root swapped meanwhile can lead a step elsewhere. Removed when dropped
// unless it was put in place. A file put in place counts as placed once its folder is flushed too
// (its new name survives a crash); a folder whose flush fails fails the step. Each call on the disk
// renews the ServedDiskStep it is made in. One thread at a time.
class ServedTemporaryFile {
 public:
  // Creates the file exclusively (mode 0666 narrowed by the umask). Throws std::system_error
  // (ESTALE for a swapped root, ELOOP for a link on the way, else the failing call's errno).
  ServedTemporaryFile(const std::filesystem::path& destination, std::string_view purpose,
                      const RootDirectories& roots = RootDirectories::shared());
  ~ServedTemporaryFile();
  ServedTemporaryFile(const ServedTemporaryFile&) = delete;
  ServedTemporaryFile& operator=(const ServedTemporaryFile&) = delete;

  // Appends every byte. Throws std::system_error.
  void write(ByteView bytes);
  // Appends the bytes of the regular file `source` (opened through `roots`, never through a final
  // link). Throws std::system_error.
  void copyFrom(const std::filesystem::path& source);
  // Flushes the bytes to disk and closes the file; call before it is put in place.
  void finish();

  // Puts the regular file `source` itself at the destination, in place of this temporary's bytes,
  // when it can go there as it is: same file system, one link, the owner and group this temporary
  // got, not yet written to. Before it moves it takes this temporary's mode and a modification
  // time of now, loses its extended attributes and is flushed to disk, so it ends as a finished
  // copy would (and no sweep of old temporaries can take it for one). Then the rename never
  // replaces an entry at the destination: destinationExists leaves `source` where it was, renamed
  // leaves this temporary to be removed when dropped. Nothing when it cannot move (`source` is
  // untouched; copy it then). Throws std::system_error; when a folder's flush fails after the
  // rename, once the file went back to `source` (where it still can).
  std::optional<ExclusiveRename::Outcome> moveInExclusively(const std::filesystem::path& source);
  // Renames the file to the destination's name in the same folder, never replacing an entry there
  // (a dangling link included): destinationExists leaves the temporary to be removed when dropped.
  // Throws std::system_error for any other failure; when the folder's flush fails after the
  // rename, once the file went back to its temporary name (where it still can), to be removed.
  ExclusiveRename::Outcome placeExclusively();
  // Puts the file in place of the regular file at the destination (ReplaceItem::replaceIn, through
  // the folder opened when the file was made). Throws std::system_error as ReplaceItem does; the
  // temporary is then left to be removed when dropped; a failed flush of the folder after the
  // rename is thrown with the new bytes in place.
  void replaceDestination();
  // The file is gone or was put in place by other means: nothing to remove.
  void release() { placed_ = true; }

  // The file's absolute path and name, for logs and for steps that only take paths.
  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }

 private:
  RootDirectory::Parent folder_;
  const std::string name_;
  // Until the file is removed or put in place: no sweep of old temporaries takes it meanwhile.
  const ServedTemporaryName::Claim claim_{name_};
  const std::filesystem::path path_;
  const RootDirectories& roots_;
  FileDescriptor file_;
  bool placed_ = false;
  bool written_ = false;  // bytes went in through write() or copyFrom()
};

}  // namespace kestrova
