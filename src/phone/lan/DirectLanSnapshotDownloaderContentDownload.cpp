// Content downloads of DirectLanSnapshotDownloader: one item's bytes into the snapshot folder,
// resumed after a cut, restarted once when the Mac's file changed.

#include <filesystem>

#include "phone/lan/DirectLanCachedContentPath.h"
#include "phone/lan/DirectLanContentAnswerChecks.h"
#include "phone/lan/DirectLanContentDownloadRestart.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "phone/lan/ProviderSnapshotWriteLock.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/files/AtomicFile.h"

namespace kestrova {
namespace {

// Brings one item's bytes to their place in the snapshot folder and records them there.
// downloadContent streams first and takes the write lock only for the short metadata update.
// streamContent collects into a .part file beside the destination and renames it once the transfer
// and the length check have passed, so a cut transfer never shows up under the final name. The
// partial state passed through transferContent carries the resume offset from one attempt to the
// next.
std::string contentPath(const ItemID& itemID) { return "files/" + itemID.rawValue() + "/content"; }

bool isLiveFile(const ProviderItemSnapshot& item) { return item.kind == ItemKind::file && !item.deletedAt; }

// Appends instead of replacing an extension, so "abc" becomes "abc.part" and then "abc.part.meta".
std::filesystem::path withExtension(std::filesystem::path path, std::string_view extension) {
  path += ".";
  path += extension;
  return path;
}

// The downloaded content recorded in provider-snapshot.json; the caller holds the write lock.
void updateDownloadedContentMetadata(const ItemID& itemID, const std::optional<std::string>& cachedContentPath,
                                     const std::filesystem::path& folder) {
  // Without a snapshot file there is nothing to update, and the content simply stays on disk. An
  // item missing from the snapshot likewise leaves it unwritten.
  if (!std::filesystem::exists(folder / ProviderSnapshot::fileName)) return;
  auto snapshot = ProviderSnapshot::load(folder);
  for (auto& item : snapshot.items) {
    if (item.itemID != itemID) continue;
    item.cachedContentPath = cachedContentPath;
    item.syncState = SyncState::materialized;
    snapshot.write(folder);
    return;
  }
}

}  // namespace

DirectLanSnapshotDownloader DirectLanSnapshotDownloader::withContentTransfer(DirectLanContentTransfer transfer) const {
  DirectLanSnapshotDownloader copy = *this;
  copy.contentTransfer_ = std::move(transfer);
  return copy;
}

DirectLanSnapshotDownloader DirectLanSnapshotDownloader::withContentMetadataBatchSize(int size) const {
  DirectLanSnapshotDownloader copy = *this;
  // Anything below 1 becomes 1, so 0 or -5 means a batch of one.
  copy.contentMetadataBatchSize_ = size < 1 ? 1 : size;
  return copy;
}

std::filesystem::path DirectLanSnapshotDownloader::contentDestination(const ProviderItemSnapshot& item,
                                                                      const std::filesystem::path& folder) const {
  const auto relative = DirectLanCachedContentPath::forItem(item.itemID);
  if (!relative) throw ProviderSnapshotExportError::invalidCachedContentPath(item.itemID.rawValue());
  std::filesystem::create_directories(folder / ProviderSnapshot::contentsDirectoryName);
  return DirectLanCachedContentPath::resolve(*relative, item.itemID, folder);
}

std::filesystem::path DirectLanSnapshotDownloader::downloadContent(const ProviderItemSnapshot& item,
                                                                   const std::filesystem::path& folder,
                                                                   std::uint64_t sequenceNumber, bool allowResume,
                                                                   const DirectLanContentProgress& progress) const {
  // Folders and deleted items are refused before any directory is made or request sent.
  if (!isLiveFile(item)) throw DirectLanSnapshotDownloaderError::missingCachedContentPath(item.itemID);
  const auto destination = contentDestination(item, folder);
  streamContent(contentPath(item.itemID), item, destination, sequenceNumber, allowResume, progress);
  // The snapshot is loaded inside the lock, not carried across the transfer, so entries others
  // wrote meanwhile are kept.
  ProviderSnapshotWriteLock::perform(folder, snapshotLockTimeout, [&] {
    updateDownloadedContentMetadata(item.itemID, DirectLanCachedContentPath::forItem(item.itemID), folder);
  });
  return destination;
}

void DirectLanSnapshotDownloader::streamContent(const std::string& path, const ProviderItemSnapshot& item,
                                                const std::filesystem::path& destination, std::uint64_t sequenceNumber,
                                                bool allowResume, const DirectLanContentProgress& progress) const {
  const auto partial = withExtension(destination, "part");
  const auto metadata = withExtension(partial, "meta");
  // Only the length is compared, not the bytes. A match ends the call without a request, clears a
  // leftover partial and reports full progress.
  if (allowResume && std::filesystem::exists(destination)) {
    const auto size = DirectLanContentAnswerChecks::fileSize(destination);
    if (size == item.size) {
      DirectLanContentAnswerChecks::removePartial(partial, metadata);
      if (progress) progress(size, size);
      return;
    }
  }
  auto state = DirectLanPartialDownloadState::forDestination(item, destination);
  if (allowResume) {
    state.adoptExistingPartial();
  } else {
    state.reset();
  }
  // A restart does not count as a retry, but only one is allowed; a second ends the download as an
  // invalid response.
  bool restarted = false;
  for (int attempt = 0;;) {
    try {
      transferContent(path, state, sequenceNumber, allowResume, progress);
      break;
    } catch (const DirectLanContentDownloadRestart&) {
      if (restarted) throw DirectLanSnapshotDownloaderError::invalidResponse();
      state.reset();
      restarted = true;
    } catch (const std::exception& error) {
      // With a maximum of 3, attempts 0, 1 and 2 are retried and a failure at attempt 3 is
      // rethrown: four transfers, plus one if a restart happened.
      if (!isRetryableTransfer(error) || attempt >= retryPolicy_.maximumRetryCount) throw;
      sleep(retryPolicy_.backoff(attempt));
      // Checked after the pause, so a stop asked for during the backoff sends no further request.
      throwIfStopped();
      // The failed attempt may have added bytes, so the offset is taken again from what is on
      // disk. This also applies when allowResume is false, which only rules out partials from
      // before the first attempt.
      state.adoptExistingPartial();
      ++attempt;
    }
  }
  const auto size = DirectLanContentAnswerChecks::fileSize(partial);
  // Skipped when allowResume is false or the item has no positive size. For a 10-byte item, a
  // partial of 8 is deleted so that the next call does not resume from it.
  if (allowResume && item.size >= 1 && size != item.size) {
    DirectLanContentAnswerChecks::removePartial(partial, metadata);
    throw DirectLanSnapshotDownloaderError::invalidResponse();
  }
  // The rename replaces an older destination in one step. The metadata goes last and its removal
  // may fail quietly, since the content is already in place.
  std::filesystem::rename(partial, destination);
  std::error_code ignored;
  std::filesystem::remove(metadata, ignored);
}

void DirectLanSnapshotDownloader::transferContent(const std::string& path, DirectLanPartialDownloadState& state,
                                                  std::uint64_t sequenceNumber, bool validateTotalSize,
                                                  const DirectLanContentProgress& progress) const {
  // An injected transfer replaces both built-in ones, while the retries, restart and length check
  // in streamContent still surround it.
  if (contentTransfer_) {
    contentTransfer_(path, state, sequenceNumber, validateTotalSize, progress);
  } else {
    if (config_.encryptedTransport) {
      downloadEncryptedWindows(path, state, sequenceNumber, validateTotalSize, progress);
    } else {
      // The plain stream takes no validateTotalSize; the length check after the transfer does that
      // work.
      downloadPlainStream(path, state, sequenceNumber, progress);
    }
  }
}

std::filesystem::path DirectLanSnapshotDownloader::preparePartialContentForResume(const ProviderItemSnapshot& item,
                                                                                  const std::filesystem::path& folder,
                                                                                  std::int64_t byteCount,
                                                                                  std::uint64_t sequenceNumber) const {
  if (!isLiveFile(item)) throw DirectLanSnapshotDownloaderError::missingCachedContentPath(item.itemID);
  // The partial must be a real prefix: an item of 100 bytes allows 1 to 99. When the size is not
  // positive, only the lower bound applies.
  if (byteCount < 1 || (item.size >= 1 && byteCount >= item.size)) throw DirectLanSnapshotDownloaderError::invalidResponse();
  const auto destination = contentDestination(item, folder);
  const auto partial = withExtension(destination, "part");
  std::error_code ignored;
  // A complete file left here would let a resuming download return early without using the
  // partial.
  std::filesystem::remove(destination, ignored);
  std::filesystem::remove(partial, ignored);
  // The last byte is inclusive, so a byteCount of 10 asks for 0 to 9.
  const auto answer =
      getResponse(contentPath(item.itemID), "v1", "application/octet-stream", sequenceNumber, 0, byteCount - 1);
  // A 200 would carry the whole file instead of the prefix, so only a partial answer is accepted.
  if (answer.response.statusCode != 206) throw DirectLanSnapshotDownloaderError::invalidResponse();
  DirectLanContentAnswerChecks::validateContentRange(answer.response.value("Content-Range"), 0, item.size);
  if (static_cast<std::int64_t>(answer.data.size()) != byteCount) throw DirectLanSnapshotDownloaderError::invalidResponse();
  // Written only after status, range and length have all matched, and readable by the owner alone.
  AtomicFile::write(partial, ByteView(answer.data.data(), answer.data.size()), 0600);
  return partial;
}

}  // namespace kestrova
