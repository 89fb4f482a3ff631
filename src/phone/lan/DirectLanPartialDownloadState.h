#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/snapshot/ProviderItemSnapshot.h"
#include "platform/encoding/Bytes.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {

// The resumable state of one content download. For a content file whose final place is D, the
// partial file is "D.part" (the content's bytes from offset 0, without gaps) and its metadata file
// "D.part.meta" (DirectLanPartialDownloadMetadata). The state owns no open file; it is a value
// handed in-out to whichever transfer moves the bytes, used by one download at a time.
//
// Both files are opened with O_NOFOLLOW: a symbolic link planted in their place is never written
// through, and an adopted partial that is not a regular file is discarded.
struct DirectLanPartialDownloadState {
  ProviderItemSnapshot item;  // reads itemID, size (below 1: unknown) and baseContentVersionTag()
  std::filesystem::path partialURL;
  std::filesystem::path metadataURL;
  std::int64_t resumeOffset = 0;         // bytes held by the partial file: the next byte to ask for and write
  std::optional<std::string> validator;  // entity tag of those bytes, sent back as If-Range

  // The state for a fresh download of `item` into `destination`: offset 0, no validator.
  static DirectLanPartialDownloadState forDestination(ProviderItemSnapshot item, const std::filesystem::path& destination);

  // Takes over a partial left by an earlier attempt, or resets when it cannot be used: missing,
  // unreadable, empty, at least as long as an item of known size, or with metadata of another item,
  // version or content version. Metadata that cannot be read only costs the validator (the partial
  // is still resumed); metadata without an entity tag leaves the validator as it is. Never fails.
  void adoptExistingPartial();

  // Deletes the partial and the metadata file (errors, a missing file included, are ignored); back
  // to offset 0 without a validator.
  void reset();

  // Remembers the entity tag of an answer and writes the metadata file atomically, but only when the
  // tag is new or the file is missing, so a transfer that records every answer's tag writes it once.
  // An absent or empty tag changes nothing. A failed write is ignored; the tag stays in memory.
  void recordValidator(const std::optional<std::string>& tag);

  // The partial file (created when missing) open for writing, cut to `offset` bytes and positioned
  // there. Precondition: offset >= 0. Throws std::system_error naming the failed step.
  FileDescriptor openForWriting(std::int64_t offset) const;

  // Writes `data` at `offset` through a handle opened and closed for this call alone; only after a
  // complete write does resumeOffset become offset + data.size(). Throws as openForWriting does, or
  // std::system_error for a failed write, leaving resumeOffset unchanged.
  void write(ByteView data, std::int64_t offset);
};

}  // namespace kestrova
