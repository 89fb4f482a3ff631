/*
 * Keeps a journal of operations, one JSON line each, in step with a small sidecar that records
 * lineage, epoch, floor and committed sequence. A writer first calls prepareForWriting(), which
 * mends the tail and settles the lineage, then numbers its lines from lastSequence(), appends them
 * and finally commits. Readers take the floor from the sidecar and walk the journal backwards from
 * its end, so they depend on ascending sequences. Compaction rewrites both files and raises the
 * epoch. The methods share no state in memory beyond the optional line tally, so their order
 * relies on the caller's lock.
 */
#include "core/snapshot/ProviderSnapshotOperationQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/snapshot/ProviderSnapshotCrashPoint.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileRange.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {
namespace {

// 16384 bytes. lastLineOf() and operations() start with this window and widen it when lines are
// longer; repairTornTail() steps back by the same amount each time, because it looks for a single
// LF and needs no whole line.
constexpr std::size_t initialTailWindow = 16 * 1024;

// Reads errno itself, so call it straight after the failing call: another library call in between
// may overwrite the reason.
[[noreturn]] void throwErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// The clock's finer ticks are cut to whole microseconds.
Date currentTime() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// lstat does not follow links, so a dangling symbolic link counts as present here although open()
// reports ENOENT for it.
bool fileExists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The non-empty lines of `data` in order; a final run without LF counts as a line.
std::vector<std::string_view> splitLines(std::string_view data) {
  // The views point into the caller's bytes, which must outlive them. "a\n\nb" gives "a" and "b":
  // the empty run between the two LFs is skipped.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    if (end > start) lines.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `last` is a view into the counted bytes and is valid only as long as they are.
struct LineCount {
  std::int64_t count = 0;
  std::optional<std::string_view> last;
};

// Splits by the same rule as splitLines() but keeps no list, so a large window costs no allocation
// per line.
LineCount countLines(std::string_view data) {
  LineCount result;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    if (end > start) {
      ++result.count;
      result.last = data.substr(start, end - start);
    }
    start = end + 1;
  }
  return result;
}

ProviderSnapshotSyncOperation decodeLine(std::string_view line) {
  return Json::decode<ProviderSnapshotSyncOperation>(line, operationJournalFormat());
}

// The sequence of `line` when it decodes; nothing for a half-written line.
std::optional<std::int64_t> sequenceOfWholeLine(std::string_view line) {
  // Only a decoding failure means "not a whole line"; other exceptions pass through to the caller.
  try {
    return decodeLine(line).sequence;
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Encoding a first scan's lines takes a while: a stop is heard every few thousand of them.
std::string encodedLines(const std::vector<ProviderSnapshotSyncOperation>& operations, const std::stop_token& stop) {
  constexpr std::size_t linesBetweenStopChecks = 4096;
  const JsonFormat format = operationJournalFormat();
  std::string bytes;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    if (index % linesBetweenStopChecks == 0 && stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
    bytes += Json::encode(operations[index], format);
    bytes += '\n';
  }
  // Catches a stop that came after the last check in the loop, while the caller has not yet
  // written anything.
  if (stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
  return bytes;
}

// write() may take fewer bytes than asked, so the loop goes on with the rest. EINTR means nothing
// was written and the call is repeated. After another error, part of the bytes may already be in
// the file.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The last non-empty line in the first `size` bytes of `fd` (a final run without LF counts), read
// from a window at the end (16 KiB, widened fourfold while it holds fewer than two lines, since
// the first one may have begun before the window). Nothing when there is no such line.
std::optional<std::string> lastLineOf(int fd, off_t size, const std::filesystem::path& path) {
  std::size_t window = initialTailWindow;
  while (true) {
    const bool coversFile = static_cast<std::size_t>(size) <= window;
    const off_t start = coversFile ? 0 : size - static_cast<off_t>(window);
    const std::string tail = FileRange::read(fd, start, static_cast<std::size_t>(size - start), path);
    const LineCount lines = countLines(tail);
    // With two lines in the window the last one must begin after an LF inside it, so it is
    // complete. A single line may have lost its beginning, unless the window starts at byte 0. For
    // a 100000-byte file the windows are 16384, 65536 and then the whole file. The result is
    // copied because the view points into `tail`.
    if (lines.last && (lines.count > 1 || coversFile)) return std::string(*lines.last);
    if (coversFile) return std::nullopt;
    window *= 4;
  }
}

// Creates `destination` holding `contents`, failing with EEXIST when a file is already there. The
// bytes go to a private temporary file first and are linked into place, so a racing reader never
// sees a half-written sidecar.
bool createExclusively(const std::filesystem::path& destination, std::string_view contents) {
  // The temporary file sits in the destination's folder because a hard link cannot cross file
  // systems; the random part keeps two creators from choosing the same name.
  const auto temporary = destination.parent_path() /
                         ("." + destination.filename().string() + "." + ProviderSnapshotJournalMetadata::newLineage() + ".tmp");
  {
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) throwErrno("cannot create", temporary);
    try {
      writeAll(fd.get(), contents, temporary);
      // Flushed before the link is made, so the final name is not given to contents that are still
      // only in memory.
      if (::fsync(fd.get()) != 0) throwErrno("cannot sync", temporary);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  // link() fails when the name exists, where rename() would silently replace the other creator's
  // sidecar, and with it a lineage that may already be in use.
  const int linked = ::link(temporary.c_str(), destination.c_str());
  // Saved at once, because the unlink below can overwrite errno.
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return true;
  if (linkError == EEXIST) return false;
  errno = linkError;
  throwErrno("cannot create", destination);
}

}  // namespace

ProviderSnapshotOperationQueue::ProviderSnapshotOperationQueue(
    std::filesystem::path queueURL, RepairLog repairLog, std::shared_ptr<ProviderSnapshotJournalLineTally> lineTally)
    : queueURL_(std::move(queueURL)), repairLog_(std::move(repairLog)), lineTally_(std::move(lineTally)) {}

void ProviderSnapshotOperationQueue::log(const std::string& message) const {
  // Calling an empty std::function throws, so a queue built without a log has to be tested for
  // here.
  if (repairLog_) repairLog_(message);
}

std::filesystem::path ProviderSnapshotOperationQueue::metadataURL() const {
  std::filesystem::path url = queueURL_;
  // Without an argument this removes the extension. The += below then appends plain text, where /=
  // would add a new path component.
  url.replace_extension();
  url += ".meta.json";
  return url;
}

// The read-only counterpart of metadata(): it neither creates nor moves a file, which lets
// status() and lastSequence() run without side effects. A sidecar that does not decode throws
// here.
std::optional<ProviderSnapshotJournalMetadata> ProviderSnapshotOperationQueue::readMetadataIfPresent() const {
  const auto url = metadataURL();
  if (!fileExists(url)) return std::nullopt;
  return Json::decode<ProviderSnapshotJournalMetadata>(WholeFile::read(url), operationJournalFormat());
}

ProviderSnapshotJournalMetadata ProviderSnapshotOperationQueue::metadata(Date now) const {
  const auto url = metadataURL();
  if (fileExists(url)) {
    try {
      return Json::decode<ProviderSnapshotJournalMetadata>(WholeFile::read(url), operationJournalFormat());
    } catch (const JsonError& error) {
      auto aside = url;
      // rename() replaces an existing target, so the random suffix keeps an earlier damaged
      // sidecar from being overwritten by a later one.
      aside += ".damaged-" + ProviderSnapshotJournalMetadata::newLineage();
      if (::rename(url.c_str(), aside.c_str()) != 0) throwErrno("cannot move aside", url);
      log("journal sidecar " + url.string() + " does not decode (" + error.what() + "); moved to " +
          aside.filename().string() + ", starting a new lineage");
    }
  }
  std::error_code folderError;
  std::filesystem::create_directories(url.parent_path(), folderError);
  if (folderError) throw std::system_error(folderError, "cannot create " + url.parent_path().string());

  ProviderSnapshotJournalMetadata fresh;
  fresh.lineage = ProviderSnapshotJournalMetadata::newLineage();
  fresh.createdAt = now;
  // False means that a sidecar appeared after the check above. The fresh lineage is then dropped
  // and the stored one is read, so both creators go on with the same identity.
  if (createExclusively(url, Json::encode(fresh, operationJournalFormat()))) return fresh;
  // Another writer created it first: its lineage is the one that counts.
  return Json::decode<ProviderSnapshotJournalMetadata>(WholeFile::read(url), operationJournalFormat());
}

void ProviderSnapshotOperationQueue::repairTornTail() const {
  FileDescriptor fd(::open(queueURL_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return;
    throwErrno("cannot open", queueURL_);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno("cannot inspect", queueURL_);
  const off_t size = info.st_size;
  if (size == 0) return;
  // The usual case ends here after reading one byte.
  if (FileRange::read(fd.get(), size - 1, 1, queueURL_) == "\n") return;

  // Walk back window by window to the last LF; everything after it is the torn line.
  off_t keep = 0;
  off_t end = size;
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(initialTailWindow));
    const std::string window = FileRange::read(fd.get(), start, static_cast<std::size_t>(end - start), queueURL_);
    const auto newline = window.rfind('\n');
    if (newline != std::string::npos) {
      // The offset just past the LF. For "{a}\n{b" the LF is at 3, so `keep` is 4 and the tail is
      // the two bytes "{b". When no window holds an LF, `keep` stays 0 and the whole file is the
      // tail.
      keep = start + static_cast<off_t>(newline) + 1;
      break;
    }
    end = start;
  }
  // A final run without LF is a line to every reader, and the change feed may have served it: one
  // that decodes only lost its LF, and cutting it would hand its sequence out again for another line.
  const std::string tail = FileRange::read(fd.get(), keep, static_cast<std::size_t>(size - keep), queueURL_);
  if (const auto wholeLineSequence = sequenceOfWholeLine(tail)) {
    ssize_t written = 0;
    do {
      // Writes at the old size, directly behind the line; `size` was read from this same
      // descriptor.
      written = ::pwrite(fd.get(), "\n", 1, size);
    } while (written < 0 && errno == EINTR);
    if (written != 1) throwErrno("cannot write", queueURL_);
    if (::fsync(fd.get()) != 0) throwErrno("cannot sync", queueURL_);
    log("operation journal " + queueURL_.string() + " ended in line " + std::to_string(*wholeLineSequence) +
        " without its LF; the LF was added");
    return;
  }
  const std::string dropped = tail.substr(0, 120);
  if (::ftruncate(fd.get(), keep) != 0) throwErrno("cannot truncate", queueURL_);
  if (::fsync(fd.get()) != 0) throwErrno("cannot sync", queueURL_);
  log("operation journal " + queueURL_.string() + " ended in an unfinished line; dropped " +
      std::to_string(size - keep) + " bytes starting \"" + dropped + "\"");
}

void ProviderSnapshotOperationQueue::prepareForWriting(Date now) const {
  // Must come first: compact() would count a half-written tail as damage at the end of the
  // journal, and in that case it keeps no line at all.
  repairTornTail();
  const ProviderSnapshotJournalMetadata sidecar = metadata(now);
  std::int64_t last = 0;
  try {
    last = lastSequence();
  } catch (const JsonError&) {
    // A whole last line that does not decode would fail every status read and every plan.
    setAsideDamagedLines(now);
    last = lastSequence();
  }
  // Example: 120 was committed and the journal now ends at 117. The new lineage gets floor 120, so
  // the next line becomes 121 and 118 to 120 are not given out twice. The sidecar read before the
  // damage was set aside still serves, since compact() carries the committed sequence over
  // unchanged.
  if (sidecar.committedSequence && last < *sidecar.committedSequence) {
    log("operation journal " + queueURL_.string() + " ends at sequence " + std::to_string(last) + ", below the " +
        std::to_string(*sidecar.committedSequence) + " already committed (lines lost in a crash); starting a new lineage");
    startNewLineage(*sidecar.committedSequence, now);
  }
}

std::optional<ProviderSnapshotJournalMetadata> ProviderSnapshotOperationQueue::setAsideDamagedLines(Date now) const {
  // The lowest possible bound retains the lines that damage does not affect, whereas an absent
  // bound would retain none.
  return compact(std::numeric_limits<std::int64_t>::min(), now);
}

ProviderSnapshotJournalMetadata ProviderSnapshotOperationQueue::startNewLineage(std::int64_t floorSequence, Date now) const {
  ProviderSnapshotJournalMetadata fresh;
  fresh.lineage = ProviderSnapshotJournalMetadata::newLineage();
  fresh.createdAt = now;
  // Floor and committed sequence are set together: lastSequence() is never below the floor, so the
  // next prepareForWriting() does not find the journal short again and start yet another lineage.
  fresh.floorSequence = floorSequence;
  fresh.committedSequence = floorSequence;
  AtomicFile::write(metadataURL(), Json::encode(fresh, operationJournalFormat()));
  return fresh;
}

void ProviderSnapshotOperationQueue::commit(std::int64_t sequence, Date now) const {
  ProviderSnapshotJournalMetadata sidecar = metadata(now);
  // An absent value never equals a number, so the first commit is written even for sequence 0.
  if (sidecar.committedSequence == sequence) return;
  sidecar.committedSequence = sequence;
  AtomicFile::write(metadataURL(), Json::encode(sidecar, operationJournalFormat()));
}

std::vector<ProviderSnapshotSyncOperation> ProviderSnapshotOperationQueue::uncommittedOperations(Date now) const {
  const auto committed = metadata(now).committedSequence;
  // Without a committed sequence there is no telling which lines belong to an unfinished export,
  // so none are reported rather than the whole journal. With 40 committed and lines up to 43, the
  // result is 41 to 43.
  if (!committed) return {};
  return operations(*committed);
}

void ProviderSnapshotOperationQueue::appendOperations(const std::vector<ProviderSnapshotSyncOperation>& operations,
                                                      const std::stop_token& stop) const {
  if (operations.empty()) return;
  std::error_code folderError;
  std::filesystem::create_directories(queueURL_.parent_path(), folderError);
  if (folderError) throw std::system_error(folderError, "cannot create " + queueURL_.parent_path().string());
  // Called for its effect: the sidecar has to exist before the journal gets lines, so that they
  // belong to a lineage from the start.
  metadata(currentTime());
  // The whole batch is encoded before the journal is touched, so a stop or an encoding failure
  // cannot leave part of it behind.
  const std::string bytes = encodedLines(operations, stop);
  // Without this the first new line would be glued to an unfinished one, and the two would form
  // one line that does not decode.
  repairTornTail();

  if (!fileExists(queueURL_)) {
    AtomicFile::write(queueURL_, bytes);
    ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint::journalSynced);
    return;
  }
  // O_APPEND places each write at the current end of the file.
  FileDescriptor fd(::open(queueURL_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) throwErrno("cannot open", queueURL_);
  writeAll(fd.get(), bytes, queueURL_);
  ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint::journalWritten);
  if (::fsync(fd.get()) != 0) throwErrno("cannot sync", queueURL_);
  ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint::journalSynced);
}

ProviderSnapshotSyncQueueStatus ProviderSnapshotOperationQueue::append(
    const std::vector<ProviderSnapshotSyncOperation>& operations) const {
  appendOperations(operations);
  return status();
}

std::vector<ProviderSnapshotSyncOperation> ProviderSnapshotOperationQueue::readAll() const {
  if (!fileExists(queueURL_)) return {};
  const std::string data = WholeFile::read(queueURL_);
  std::vector<ProviderSnapshotSyncOperation> operations;
  for (const auto line : splitLines(data)) operations.push_back(decodeLine(line));
  return operations;
}

std::vector<ProviderSnapshotSyncOperation> ProviderSnapshotOperationQueue::operations(std::int64_t after) const {
  FileDescriptor fd(::open(queueURL_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // ENOENT alone is not enough: a dangling link gives it too, and that is reported as an error
    // instead of passing for an empty journal.
    if (errno == ENOENT && !fileExists(queueURL_)) return {};
    throwErrno("cannot open", queueURL_);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno("cannot inspect", queueURL_);

  // Windows walk back from the end; `end` is where the lines not yet looked at stop. A window
  // whose first line begins before it leaves that line to the next one, widened when the window
  // held no whole line at all.
  std::vector<ProviderSnapshotSyncOperation> collected;
  off_t end = info.st_size;
  std::size_t window = initialTailWindow;
  bool reachedOlder = false;
  while (end > 0 && !reachedOlder) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(window));
    const std::string chunk = FileRange::read(fd.get(), start, static_cast<std::size_t>(end - start), queueURL_);
    const std::string_view view(chunk);
    std::size_t stop = view.size();
    // `stop` is the end of the part of the window not yet looked at. For "ab\ncd\n" in a window
    // that starts mid-file, it goes from 6 to 5 past the final LF, then to 2 after decoding "cd".
    // No LF precedes "ab", so its beginning may lie in the previous window and the walk breaks off
    // at 2.
    while (stop > 0) {
      const std::size_t newline = view.rfind('\n', stop - 1);
      if (newline == std::string_view::npos && start > 0) break;
      const std::size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
      if (stop > lineStart) {
        auto operation = decodeLine(view.substr(lineStart, stop - lineStart));
        // Relies on ascending order: once one line is at or below `after`, the earlier ones are
        // too, and they need not be read.
        if (operation.sequence <= after) {
          reachedOlder = true;
          break;
        }
        collected.push_back(std::move(operation));
      }
      stop = newline == std::string_view::npos ? 0 : newline;
    }
    const off_t next = start + static_cast<off_t>(stop);
    // No progress means that the window lies inside one line; with the same size the loop would
    // read it forever. Otherwise the next window ends where the unread line ends, so that line is
    // read again together with its beginning.
    if (next == end) window *= 4;
    end = next;
  }
  // The walk collected the newest line first; callers get file order.
  std::reverse(collected.begin(), collected.end());
  return collected;
}

std::int64_t ProviderSnapshotOperationQueue::lastSequence() const {
  const auto sidecar = readMetadataIfPresent();
  const std::int64_t floor = sidecar ? sidecar->floorSequence : 0;

  FileDescriptor fd(::open(queueURL_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return floor;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) throwErrno("cannot seek", queueURL_);
  // The floor counts even when lines exist. After a compaction that kept nothing, floor 120 with
  // an empty journal gives 120, and numbering goes on at 121 instead of starting over at 1.
  if (const auto line = lastLineOf(fd.get(), size, queueURL_)) return std::max(floor, decodeLine(*line).sequence);
  return floor;
}

ProviderSnapshotSyncQueueStatus ProviderSnapshotOperationQueue::status() const {
  const auto sidecar = readMetadataIfPresent();
  ProviderSnapshotSyncQueueStatus result;
  result.path = queueURL_.string();
  // Starts from the floor, so a missing or empty journal still reports the last sequence given up
  // by compaction.
  result.lastSequence = sidecar ? sidecar->floorSequence : 0;
  if (sidecar) {
    result.journalEpoch = sidecar->journalEpoch();
    result.floorSequence = sidecar->floorSequence;
  }
  result.byteCount = 0;

  FileDescriptor fd(::open(queueURL_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT && !fileExists(queueURL_)) return result;
    throwErrno("cannot open", queueURL_);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno("cannot inspect", queueURL_);
  const off_t size = info.st_size;

  ProviderSnapshotJournalLineTally thisReadOnly;
  // Without a shared tally a new one is used for this call alone and has no earlier count to build
  // on.
  ProviderSnapshotJournalLineTally& tally = lineTally_ ? *lineTally_ : thisReadOnly;
  // The callback reads through the open descriptor, so the counted bytes come from the same file
  // as the device, inode and size passed along with it.
  result.pendingOperationCount = tally.count(info.st_dev, info.st_ino, size, [&](off_t offset, std::size_t length) {
    return FileRange::read(fd.get(), offset, length, queueURL_);
  });
  result.byteCount = static_cast<std::int64_t>(size);
  if (const auto line = lastLineOf(fd.get(), size, queueURL_)) {
    const auto last = decodeLine(*line);
    result.lastSequence = std::max(result.lastSequence, last.sequence);
    result.lastEnqueuedAt = last.createdAt;
  }
  return result;
}

bool ProviderSnapshotOperationQueue::exceeds(const ProviderSnapshotSyncQueueStatus& status,
                                             const ProviderSnapshotJournalCompactionPolicy& policy) {
  // Either limit is enough. With a maximum of 1000 operations, 1000 lines pass and 1001 exceed it.
  // An absent byte count is taken as 0.
  return status.pendingOperationCount > policy.maximumOperationCount || status.byteCount.value_or(0) > policy.maximumBytes;
}

bool ProviderSnapshotOperationQueue::needsCompaction(const ProviderSnapshotJournalCompactionPolicy& policy) const {
  return exceeds(status(), policy);
}

std::optional<ProviderSnapshotJournalMetadata> ProviderSnapshotOperationQueue::compactIfNeeded(
    const ProviderSnapshotJournalCompactionPolicy& policy, std::optional<std::int64_t> retainingOperationsAfter,
    Date now) const {
  if (!needsCompaction(policy)) return std::nullopt;
  return compact(retainingOperationsAfter, now);
}

std::optional<ProviderSnapshotJournalMetadata> ProviderSnapshotOperationQueue::compact(
    std::optional<std::int64_t> retainingOperationsAfter, Date now, const std::stop_token& stop) const {
  constexpr std::size_t linesBetweenStopChecks = 4096;
  const ProviderSnapshotJournalMetadata current = metadata(now);

  std::string data;
  std::vector<ProviderSnapshotSyncOperation> decoded;
  std::vector<ProviderSnapshotSyncOperation> kept;
  // A first scan's journal holds a line per item: freeing them one by one would hold up a stop.
  const ExitMemory::OnUnwind leftOnStop(data, decoded, kept);
  std::size_t damagedLineCount = 0;
  // The lowest floor that still hides every damaged line: the sequence just below the first good
  // line after the last damaged one. Unknown (the latest sequence) when the damage is at the end.
  std::optional<std::int64_t> floorPastDamage;
  // True from a damaged line until the next one that decodes; several damaged lines in a row share
  // one successor.
  bool damageAwaitingSuccessor = false;
  if (fileExists(queueURL_)) {
    data = WholeFile::read(queueURL_);
    std::size_t lineNumber = 0;
    for (const auto line : splitLines(data)) {
      if (lineNumber % linesBetweenStopChecks == 0 && stop.stop_requested()) {
        throw ProviderSnapshotExportError::stopped();
      }
      ++lineNumber;
      try {
        decoded.push_back(decodeLine(line));
        if (damageAwaitingSuccessor) {
          floorPastDamage = decoded.back().sequence - 1;
          damageAwaitingSuccessor = false;
        }
      } catch (const JsonError& error) {
        ++damagedLineCount;
        damageAwaitingSuccessor = true;
        log("operation journal " + queueURL_.string() + " line " + std::to_string(lineNumber) +
            " does not decode and is set aside: " + error.what());
      }
    }
  }

  // Takes the last decoded line as the highest, which holds while the journal is in ascending
  // order.
  const std::int64_t latest = std::max(current.floorSequence, decoded.empty() ? 0 : decoded.back().sequence);
  std::optional<std::int64_t> damageFloor;
  // With damage at the end, `latest` puts every decoded line at or below the floor, so none is
  // kept. Otherwise a good line followed the damage and floorPastDamage is set.
  if (damagedLineCount > 0) damageFloor = damageAwaitingSuccessor ? latest : *floorPastDamage;

  if (retainingOperationsAfter) {
    for (const auto& operation : decoded) {
      if (operation.sequence > *retainingOperationsAfter && operation.sequence > damageFloor.value_or(INT64_MIN)) {
        kept.push_back(operation);
      }
    }
  }
  const std::int64_t floorCandidate = kept.empty() ? latest : kept.front().sequence - 1;
  const std::int64_t newFloor = std::max({current.floorSequence, floorCandidate, damageFloor.value_or(INT64_MIN)});

  // Rewriting without dropping anything would only renew the epoch, which makes every client of
  // the change feed start over for nothing.
  if (damagedLineCount == 0 && kept.size() == decoded.size()) {
    ExitMemory::leave(data, decoded, kept);
    return std::nullopt;
  }
  // The last point at which a stop is heard; up to here neither file has been changed.
  if (stop.stop_requested()) throw ProviderSnapshotExportError::stopped();

  ProviderSnapshotJournalMetadata next = current;
  next.version = ProviderSnapshotJournalMetadata::currentVersion;
  next.epoch = current.epoch + 1;
  next.floorSequence = newFloor;
  next.compactedAt = now;
  // The sidecar goes first. A crash between the two writes then leaves extra old lines under a
  // higher floor, which does no harm to the numbering. The other way round, lines would be gone
  // while epoch and floor still claimed they were there.
  AtomicFile::write(metadataURL(), Json::encode(next, operationJournalFormat()));
  // The empty stop token never reports a stop, so the rewrite is not abandoned halfway once the
  // new sidecar is in place.
  AtomicFile::write(queueURL_, encodedLines(kept, {}));
  ExitMemory::leave(data, decoded, kept);
  return next;
}

std::optional<ProviderSnapshotSyncQueueStatus> ProviderSnapshotOperationQueue::compactWhenDue(
    const ProviderSnapshotJournalCompactionPolicy& policy, std::optional<std::int64_t> retentionFloor, Date now,
    const std::stop_token& stop) const {
  if (!exceeds(status(), policy)) return std::nullopt;
  // A journal over the limit can still have nothing to drop, when its lines are all above the
  // retention floor. The caller then gets nothing, just as when the policy was not exceeded.
  if (!compact(retentionFloor, now, stop)) return std::nullopt;
  // Read again, because the status taken before the compaction describes the old file.
  return status();
}

}  // namespace kestrova
