/*
 * Scans root folders into a snapshot directory and works out where in it an item's cached copy
 * lies. exportSnapshot and exportChanges both hand over to exportScan without a previous snapshot
 * or a hook, and differ in whether changed paths go along; build runs a session on its own and
 * writes no document. exportScan scans first, then calls the hook, removes stale copies, and
 * writes the document and last the identity file. The state of one run lives in its scan session,
 * which holds the previous snapshot and the identities until they are taken back.
 */
#include "core/snapshot/ProviderSnapshotExporter.h"

#include "core/snapshot/ProviderSnapshotCrashPoint.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {
namespace {

std::filesystem::path makeContentsFolder(const std::filesystem::path& directory) {
  const std::filesystem::path contents = directory / std::string(ProviderSnapshot::contentsDirectoryName);
  std::filesystem::create_directories(contents);  // throws std::filesystem::filesystem_error (a system_error)
  return contents;
}

// Any std::exception from the load becomes nullopt, so exportScan carries on with a full scan
// instead of failing.
std::optional<ProviderSnapshot> loadIfReadable(const std::filesystem::path& directory) {
  try {
    return ProviderSnapshot::load(directory);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ProviderSnapshotExporter::ProviderSnapshotExporter(ProviderScanFileSystem fileManager)
    : fileManager_(std::move(fileManager)) {}

ProviderSnapshot ProviderSnapshotExporter::build(const std::vector<std::filesystem::path>& roots,
                                                 const std::filesystem::path& contentsDirectory, Date generatedAt,
                                                 const ProviderSnapshotExportOptions& options) const {
  std::filesystem::create_directories(contentsDirectory);
  // No previous snapshot and an empty identity state go in, so nothing of an earlier run carries
  // over into this scan.
  ProviderSnapshotScanSession session(fileManager_, options, contentsDirectory, generatedAt, std::nullopt,
                                      ProviderItemIdentityState{});
  return session.fullScan(roots);
}

ProviderSnapshot ProviderSnapshotExporter::exportSnapshot(const std::vector<std::filesystem::path>& roots,
                                                          const std::filesystem::path& to, Date generatedAt,
                                                          const ProviderSnapshotExportOptions& options,
                                                          const std::optional<std::filesystem::path>& identityStateURL) const {
  // The nullopt stands for "no changed paths" and rules out a partial scan even when `to` holds a
  // loadable snapshot.
  return exportScan(roots, std::nullopt, to, generatedAt, options, identityStateURL, nullptr).snapshot;
}

ProviderSnapshotScanResult ProviderSnapshotExporter::exportChanges(
    const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& changedPaths,
    const std::filesystem::path& to, Date generatedAt, const ProviderSnapshotExportOptions& options,
    const std::optional<std::filesystem::path>& identityStateURL) const {
  // An empty changedPaths list still counts as given, so it can lead to a partial scan.
  return exportScan(roots, changedPaths, to, generatedAt, options, identityStateURL, nullptr);
}

ProviderSnapshotScanResult ProviderSnapshotExporter::exportScan(
    const std::vector<std::filesystem::path>& roots, const std::optional<std::vector<std::string>>& changedPaths,
    const std::filesystem::path& to, Date generatedAt, const ProviderSnapshotExportOptions& options,
    const std::optional<std::filesystem::path>& identityStateURL, std::shared_ptr<const ProviderSnapshot> previousSnapshot,
    const ReplacementHook& beforeReplacing, std::stop_token stop,
    ProviderSnapshotScanSession::DocumentPlace documentPlace) const {
  // Covers the gaps between steps; the session and the two writes get the token themselves.
  const auto throwIfStopped = [&stop] {
    if (stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
  };
  const std::filesystem::path contents = makeContentsFolder(to);
  throwIfStopped();
  // A snapshot handed in wins, and the stored one is then not read at all.
  if (!previousSnapshot) {
    if (auto loaded = loadIfReadable(to)) previousSnapshot = std::make_shared<const ProviderSnapshot>(std::move(*loaded));
  }
  ProviderItemIdentityState identity =
      identityStateURL ? ProviderItemIdentityState::load(*identityStateURL) : ProviderItemIdentityState{};

  // The session holds the previous snapshot (shared, never copied) until the result takes it back.
  const bool hasPrevious = previousSnapshot != nullptr;
  // previousSnapshot must not be used after this move, which is why hasPrevious was recorded
  // before it.
  ProviderSnapshotScanSession session(fileManager_, options, contents, generatedAt, std::move(previousSnapshot),
                                      std::move(identity), stop);
  session.setDocumentPlace(std::move(documentPlace));
  std::optional<ProviderSnapshot> scanned;
  // Declared after scanned and therefore destroyed before it, so the optional it was given is
  // still alive at that moment.
  const ExitMemory::OnUnwind leftOnStop(scanned);
  bool isPartial = false;
  if (changedPaths && hasPrevious) {
    auto partial = session.partialScan(roots, *changedPaths, *session.previous());
    // The answer has two levels: an empty outer optional is a refusal and falls through to the
    // full scan, an empty inner one means nothing had to be relisted, and a filled inner one
    // carries the new snapshot.
    if (partial) {
      if (!*partial) {
        std::shared_ptr<const ProviderSnapshot> previous = session.takePrevious();
        // Copied because the result gives the same snapshot twice, by value as the current one and
        // shared as the previous one. Returning here also skips the hook and the identity file,
        // which keeps its old updatedAt.
        ProviderSnapshot unchanged = *previous;
        return ProviderSnapshotScanResult{std::move(unchanged), std::move(previous), true, 0, false};
      }
      scanned = std::move(**partial);
      isPartial = true;
    }
  }
  if (!scanned) {
    scanned = session.fullScan(roots);
    // The files stay on disk until removeInvalidatedCachedContents, so a hook that throws leaves
    // the old document with its copies.
    session.collectUnreferencedCachedContents(*scanned);
  }
  ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint::scanned);
  // The last moment to give up with nothing written; from here the journal, the removals and both
  // files go through together.
  throwIfStopped();
  // The arguments lead into this call's session and locals, so a hook must copy what it wants to
  // keep beyond the call.
  if (beforeReplacing) beforeReplacing(session.previous(), *scanned, isPartial ? &session.patchedItemIDs() : nullptr);
  session.removeInvalidatedCachedContents();
  // Each file is replaced whole or not at all: a stop heard while one is written leaves the
  // previous one, and the journal's lines of this export stay uncommitted for the next start to
  // restate from the document on disk, as after a crash at the same point.
  scanned->write(to, stop);
  ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint::snapshotReplaced);
  if (identityStateURL) {
    throwIfStopped();
    // Its entries go in one piece when the block ends, a stop or not.
    ProviderItemIdentityState written = session.takeIdentity();
    written.updatedAt = generatedAt;
    written.write(*identityStateURL, stop);
  }
  const int rescannedDirectoryCount = session.rescannedDirectoryCount();
  return ProviderSnapshotScanResult{std::move(*scanned), session.takePrevious(), isPartial, rescannedDirectoryCount,
                                    true};
}

std::filesystem::path ProviderSnapshotExporter::cachedContentURL(const ProviderItemSnapshot& item,
                                                                 const std::filesystem::path& directory) {
  if (!item.cachedContentPath) throw ProviderSnapshotExportError::invalidCachedContentPath("");
  const std::string& path = *item.cachedContentPath;
  // Has to be tested apart from the pieces: the loop skips empty ones, so "/a" would otherwise
  // quietly become "a" below the directory.
  if (path.starts_with("/")) throw ProviderSnapshotExportError::invalidCachedContentPath(path);
  std::filesystem::path url = directory;
  std::size_t start = 0;
  // Takes the pieces between slashes: in "contents/a.bin" the slash is at 8, which gives the
  // ranges 0 to 8 and 9 to 14, ends excluded. A doubled or trailing slash yields an empty piece,
  // which is skipped.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string piece = path.substr(start, end - start);
    // Whole components are compared, so "a..b" passes while "a/../b" is rejected, although it
    // would resolve inside the directory.
    if (piece == "..") throw ProviderSnapshotExportError::invalidCachedContentPath(path);
    if (!piece.empty()) url /= piece;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return url;
}

}  // namespace kestrova
