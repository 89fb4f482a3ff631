/*
 * Keeps the drain checkpoint in one JSON file and derives the drain status from it and the
 * operation journal. save and load share one format, so the dates one writes are read in the same
 * style by the other. status loads the checkpoint first, then opens the journal and gives the
 * pending tally its identity, its size and a reader over the open descriptor.
 */
#include "core/cloud/ProviderSnapshotOperationDrainCheckpointStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileRange.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace {

JsonFormat checkpointFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = true;
  format.sortedKeys = true;
  return format;
}

// Reads errno, so it has to be called right after the system call that failed, before another call
// can change it.
[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

ProviderSnapshotOperationDrainCheckpointStore::ProviderSnapshotOperationDrainCheckpointStore(
    std::filesystem::path checkpointURL, std::shared_ptr<ProviderSnapshotOperationDrainPendingTally> pendingTally)
    : checkpointURL_(std::move(checkpointURL)), pendingTally_(std::move(pendingTally)) {}

ProviderSnapshotOperationDrainCheckpoint ProviderSnapshotOperationDrainCheckpointStore::load() const {
  const auto text = WholeFile::readIfExists(checkpointURL_);
  if (!text) return ProviderSnapshotOperationDrainCheckpoint{};
  try {
    return Json::decode<ProviderSnapshotOperationDrainCheckpoint>(*text, checkpointFormat());
  } catch (const JsonError& error) {
    // Kind and coding path are passed on unchanged, so a caller can still tell the cases apart;
    // only the description gains the file's path.
    throw JsonError(error.kind(), error.codingPath(),
                    "the drain checkpoint " + checkpointURL_.string() + " is damaged: " + error.description());
  }
}

void ProviderSnapshotOperationDrainCheckpointStore::save(const ProviderSnapshotOperationDrainCheckpoint& checkpoint) const {
  // A bare file name has no parent path, hence no folder to create.
  if (checkpointURL_.has_parent_path()) FolderMaker::createWithParents(checkpointURL_.parent_path(), 0700);
  AtomicFile::write(checkpointURL_, Json::encode(checkpoint, checkpointFormat()), 0600);
}

ProviderSnapshotOperationDrainStatus ProviderSnapshotOperationDrainCheckpointStore::status(
    const ProviderSnapshotOperationQueue& queue) const {
  const ProviderSnapshotOperationDrainCheckpoint checkpoint = load();
  ProviderSnapshotOperationDrainStatus status;
  status.checkpointPath = checkpointURL_.string();
  status.lastDrainedSequence = checkpoint.lastDrainedSequence;
  status.lastDrainedAt = checkpoint.lastDrainedAt;

  const std::filesystem::path& journalURL = queue.queueURL();
  const FileDescriptor fd(::open(journalURL.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // The checkpoint fields are already filled in and the count keeps its default of 0. Other
    // failures, such as EACCES, throw, so an unreadable journal is not reported as an empty one.
    if (errno == ENOENT) return status;  // no journal: nothing pending
    throwErrno("cannot open", journalURL);
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so that device, inode, size and the bytes read below
  // belong to one file even if a rename replaces the journal meanwhile. Lines appended after this
  // call lie beyond st_size and are left to a later status.
  if (::fstat(fd.get(), &info) != 0) throwErrno("cannot inspect", journalURL);
  // Serves this call alone when no tally is shared; it remembers nothing yet, so it cannot resume
  // an earlier count.
  ProviderSnapshotOperationDrainPendingTally thisReadOnly;
  ProviderSnapshotOperationDrainPendingTally& tally = pendingTally_ ? *pendingTally_ : thisReadOnly;
  // With journal sequences 5, 6, 7, 8 and a checkpoint at 6, the result is 2.
  status.pendingOperationCount =
      tally.count(info.st_dev, info.st_ino, info.st_size, checkpoint.lastDrainedSequence,
                  [&](off_t offset, std::size_t length) { return FileRange::read(fd.get(), offset, length, journalURL); });
  return status;
}

}  // namespace kestrova
