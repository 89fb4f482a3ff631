/*
 * Issues increasing sequence numbers per device from small counter files that several processes
 * can share. nextSequenceNumber lets incrementCounterFile read, raise and rewrite the device's
 * file under an exclusive file lock, and falls back to lastIssued_ when there is no folder or the
 * file fails. lock_ serialises the threads using one store, while the file lock covers other
 * processes.
 */
#include "core/transport/DirectPairedRequestSequenceStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "platform/encoding/DecimalText.h"
#include "platform/files/PrivateFileWriter.h"
#include "platform/unicode/WhitespaceText.h"
#include "platform/crypto/Sha256.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {
namespace {

// The largest 64-bit value has 20 digits, so 32 bytes hold any counter with its newline.
constexpr std::size_t maximumCounterBytes = 32;

// Skips 0 when wrapping, so 0 is never issued and can stand for "nothing issued yet".
std::uint64_t successor(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& file) {
  // An errno of 0 is no POSIX code; report it as an I/O error.
  throw std::system_error(error == 0 ? EIO : error, std::generic_category(), what + " " + file.string());
}

// Holds the counter file's lock for one increment; every way out releases it before closing.
class LockedCounterFile {
 public:
  // Opens without O_TRUNC because the lock is not held yet: truncating here could wipe a number
  // another process is still using. The lock call blocks until the current holder is done and is
  // retried after a signal.
  explicit LockedCounterFile(const std::filesystem::path& file) : path_(file) {
    file_ = FileDescriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_.valid()) fail(errno, "cannot open counter file", file);
    while (::flock(file_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fail(errno, "cannot lock counter file", file);
    }
  }
  ~LockedCounterFile() { ::flock(file_.get(), LOCK_UN); }

  // A newly created file gives an empty string, which ends up starting the counter at 1.
  std::string readHead() {
    char buffer[maximumCounterBytes];
    ssize_t count;
    do {
      count = ::pread(file_.get(), buffer, sizeof buffer, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) fail(errno, "cannot read counter file", path_);
    return std::string(buffer, static_cast<std::size_t>(count));
  }

  // Writes in place, since renaming a new file over this one would leave waiting processes locking
  // the old one.
  void replaceWith(const std::string& text) {
    ssize_t written;
    do {
      written = ::pwrite(file_.get(), text.data(), text.size(), 0);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(text.size())) fail(written < 0 ? errno : EIO, "cannot write counter file", path_);
    // Cuts off leftovers of a longer number: wrapping from 18446744073709551615 to 1 would
    // otherwise leave old digits on a second line.
    if (::ftruncate(file_.get(), static_cast<off_t>(text.size())) != 0) fail(errno, "cannot truncate counter file", path_);
  }

 private:
  std::filesystem::path path_;
  FileDescriptor file_;
};

}  // namespace

DirectPairedRequestSequenceStore::DirectPairedRequestSequenceStore(std::optional<std::filesystem::path> directoryURL)
    : directoryURL_(std::move(directoryURL)) {}

DirectPairedRequestSequenceStore DirectPairedRequestSequenceStore::forAppGroup(std::string_view group) {
  const auto container = UserDefaultsFolders::fromEnvironment().appGroupContainer(group);
  if (!container) return DirectPairedRequestSequenceStore(std::nullopt);
  return DirectPairedRequestSequenceStore(*container / std::string(folderName));
}

DirectPairedRequestSequenceStore& DirectPairedRequestSequenceStore::shared() {
  static DirectPairedRequestSequenceStore store = forAppGroup(appGroupIdentifier);
  return store;
}

// Hashing gives every device a file name of fixed length in hex digits, whatever characters its ID
// contains.
std::optional<std::filesystem::path> DirectPairedRequestSequenceStore::counterFileURL(const DeviceID& deviceID) const {
  if (!directoryURL_) return std::nullopt;
  return *directoryURL_ / (Hex::encode(Sha256::hash(deviceID.rawValue())) + ".sequence");
}

// The lock spans both read and write; otherwise two processes could both read 41 and both issue
// 42.
std::uint64_t DirectPairedRequestSequenceStore::incrementCounterFile(const std::filesystem::path& file) {
  PrivateFileWriter::createFolder(file);
  LockedCounterFile counter(file);
  // Anything but a plain number (text on a second line included) restarts the counter.
  const auto stored = DecimalText::unsigned64(WhitespaceText::trimmed(counter.readHead()));
  const std::uint64_t next = successor(stored.value_or(0));
  counter.replaceWith(std::to_string(next) + "\n");
  return next;
}

std::uint64_t DirectPairedRequestSequenceStore::nextSequenceNumber(const DeviceID& deviceID) {
  std::lock_guard<std::mutex> guard(lock_);
  if (const auto file = counterFileURL(deviceID)) {
    try {
      const std::uint64_t issued = incrementCounterFile(*file);
      // Remembered so that the fallback continues from here: if the file gave 42 and then fails,
      // memory issues 43.
      lastIssued_.insert_or_assign(deviceID, issued);
      return issued;
    } catch (const std::system_error&) {
      // Falls through to memory; the next call tries the file again.
    }
  }
  const auto found = lastIssued_.find(deviceID);
  const std::uint64_t issued = successor(found == lastIssued_.end() ? 0 : found->second);
  lastIssued_.insert_or_assign(deviceID, issued);
  return issued;
}

}  // namespace kestrova
