/*
 * Keeps finished downloads on disk cheaply until they reach the snapshot. record appends an entry
 * to the journal, then holds it in pending_; flush merges pending_ into the snapshot, removes the
 * journal and empties pending_. After a restart, adoptJournaledContent refills pending_ from the
 * journal. It has to run before the first record or flush of the new run, since a flush removes
 * the journal along with whatever was not adopted.
 */
#include "phone/lan/DirectLanDownloadedContentBatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "phone/lan/DirectLanCachedContentPath.h"
#include "phone/lan/ProviderSnapshotWriteLock.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

const JsonFormat& journalFormat() {
  static const JsonFormat format{.dates = JsonDateStyle::iso8601, .pretty = false, .sortedKeys = true};
  return format;
}

void writeAll(int fd, const std::string& text, const std::filesystem::path& path) {
  std::size_t written = 0;
  // A write may take only part of the text, or be interrupted by a signal before taking any, so
  // the loop carries on from the bytes already written.
  while (written < text.size()) {
    const auto count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "cannot append to " + path.string());
    written += static_cast<std::size_t>(count);
  }
}

}  // namespace

DirectLanDownloadedContentBatch::DirectLanDownloadedContentBatch(std::filesystem::path snapshotDirectory,
                                                                 int maxPendingFiles, const Clock& clock)
    : snapshotDirectory_(std::move(snapshotDirectory)),
      maxPendingFiles_(maxPendingFiles < 1 ? 1 : static_cast<std::size_t>(maxPendingFiles)),
      clock_(clock),
      lastFlush_(clock.monotonicNow()) {}

void DirectLanDownloadedContentBatch::record(const ProviderItemSnapshot& item) {
  if (!item.cachedContentPath) return;
  Entry entry{item.itemID.rawValue(), *item.cachedContentPath, item.baseContentVersionTag(), item.size};
  appendToJournal(entry);
  pending_.insert_or_assign(entry.itemID, std::move(entry));
  // The count is of distinct items, as a repeat replaces its entry: with a limit of 2, records for
  // A, A and B flush at B unless the interval has run out sooner.
  if (pending_.size() >= maxPendingFiles_ || clock_.monotonicNow() - lastFlush_ >= maxPendingInterval) flush();
}

void DirectLanDownloadedContentBatch::appendToJournal(const Entry& entry) {
  const std::string line = Json::encode(entry, journalFormat()) + "\n";
  const auto journal = snapshotDirectory_ / journalFileName;
  ProviderSnapshotWriteLock::perform(snapshotDirectory_, lockTimeoutSeconds, [&] {
    // Without O_CREAT a missing journal fails to open and is created below with this line as its
    // content. O_APPEND puts each write at the current end of the file.
    FileDescriptor fd(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.valid()) {
      writeAll(fd.get(), line, journal);
      return;
    }
    std::filesystem::create_directories(snapshotDirectory_);
    AtomicFile::write(journal, std::string_view(line), 0600);
  });
}

void DirectLanDownloadedContentBatch::removeJournal() const {
  std::error_code ignored;
  std::filesystem::remove(snapshotDirectory_ / journalFileName, ignored);
}

void DirectLanDownloadedContentBatch::flush() {
  // Set before the work, so a flush that throws also restarts the interval.
  lastFlush_ = clock_.monotonicNow();
  if (pending_.empty()) {
    removeJournal();
    return;
  }
  // The lock spans load, change and write, so a rewrite by another holder cannot fall in between
  // and be lost.
  ProviderSnapshotWriteLock::perform(snapshotDirectory_, lockTimeoutSeconds, [&] {
    if (std::filesystem::exists(snapshotDirectory_ / ProviderSnapshot::fileName)) {
      auto snapshot = ProviderSnapshot::load(snapshotDirectory_);
      bool changed = false;
      for (auto& item : snapshot.items) {
        const auto found = pending_.find(item.itemID.rawValue());
        // With a different version the downloaded bytes are not the item's present content, so the
        // path is not recorded; the entry is still dropped with the rest at the end.
        if (found == pending_.end() || found->second.contentVersion != item.baseContentVersionTag()) continue;
        item.cachedContentPath = found->second.cachedContentPath;
        item.syncState = SyncState::materialized;
        changed = true;
      }
      if (changed) snapshot.write(snapshotDirectory_);
    }
    // Comes after the write: if that throws, the journal still holds the records. A crash between
    // the two leaves entries for items already materialized, which adoption skips.
    removeJournal();
  });
  pending_.clear();
}

std::vector<DirectLanDownloadedContentBatch::Entry> DirectLanDownloadedContentBatch::readJournal(
    const std::filesystem::path& folder) {
  std::optional<std::string> text;
  try {
    text = WholeFile::readIfExists(folder / journalFileName);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<Entry> entries;
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    try {
      entries.push_back(Json::decode<Entry>(line, journalFormat()));
    } catch (const std::exception&) {
      // A line cut short by a crash, or damaged otherwise: the others still count.
    }
  }
  return entries;
}

std::unordered_set<std::string> DirectLanDownloadedContentBatch::adoptJournaledContent(const ProviderSnapshot& snapshot) {
  std::unordered_set<std::string> adopted;
  const auto entries = readJournal(snapshotDirectory_);
  if (entries.empty()) return adopted;
  std::unordered_map<std::string, const ProviderItemSnapshot*> items;
  items.reserve(snapshot.items.size());
  for (const auto& item : snapshot.items) items[item.itemID.rawValue()] = &item;

  for (const auto& entry : entries) {
    const auto found = items.find(entry.itemID);
    if (entry.itemID.empty() || found == items.end()) continue;
    const auto& item = *found->second;
    if (item.kind != ItemKind::file || item.deletedAt) continue;
    if (item.cachedContentPath && item.syncState == SyncState::materialized) continue;
    // A record without a version cannot show which content was downloaded, so it is refused even
    // if the item has none either.
    if (!entry.contentVersion || entry.contentVersion != item.baseContentVersionTag() || entry.size != item.size) continue;
    std::filesystem::path file;
    try {
      file = DirectLanCachedContentPath::resolve(entry.cachedContentPath, item.itemID, snapshotDirectory_);
    } catch (const std::exception&) {
      continue;
    }
    struct stat status {};
    // lstat looks at a link itself, so a symbolic link is not a regular file here. The size test
    // refuses a partial file: 600 bytes on disk for an item of 1000 are not adopted.
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != item.size) continue;
    // Entries come in file order, so a later record for the same item that passes the tests
    // replaces the earlier one. Nothing is written here; the adopted records wait for the next
    // flush.
    pending_.insert_or_assign(entry.itemID, entry);
    adopted.insert(entry.itemID);
  }
  return adopted;
}

JsonValue encodeJson(const DirectLanDownloadedContentBatch::Entry& entry, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("itemID", entry.itemID)
      .add("cachedContentPath", entry.cachedContentPath)
      .addIfPresent("contentVersion", entry.contentVersion)
      .add("size", entry.size)
      .build();
}

DirectLanDownloadedContentBatch::Entry decodeJson(const JsonReader& reader,
                                                  JsonTag<DirectLanDownloadedContentBatch::Entry>) {
  return {reader.decode<std::string>("itemID"), reader.decode<std::string>("cachedContentPath"),
          reader.decodeIfPresent<std::string>("contentVersion"), reader.decode<std::int64_t>("size")};
}

}  // namespace kestrova
