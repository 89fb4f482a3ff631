#include "platform/files/ServedTemporaryName.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/encoding/Uuid.h"
#include "platform/files/ServedDiskCalls.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryLead = ".kestrova-";
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kUuidLength = 36;
constexpr std::size_t kLongestPurpose = 16;

bool isPurpose(std::string_view purpose) {
  if (purpose.empty() || purpose.size() > kLongestPurpose) return false;
  for (const char character : purpose) {
    if (!((character >= 'a' && character <= 'z') || (character >= '0' && character <= '9'))) return false;
  }
  return true;
}

struct SweepFolder {
  FileDescriptor fd;
  fs::path relative;
};

// The names claimed now. Never destroyed: a writer left on a hung disk may drop its claim after
// main() has returned.
struct ClaimedNames {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

ClaimedNames& claimedNames() {
  static ClaimedNames* const names = new ClaimedNames();
  return *names;
}

bool olderThan(const struct stat& info, std::chrono::system_clock::time_point cutoff) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return modified < cutoff;
}

}  // namespace

std::string ServedTemporaryName::make(std::string_view purpose) {
  if (!isPurpose(purpose)) throw std::invalid_argument("temporary name purpose: " + std::string(purpose));
  return std::string(kTemporaryLead) + std::string(purpose) + "-" + Uuid::random().uuidString() +
         std::string(kTemporaryEnd);
}

bool ServedTemporaryName::matches(std::string_view name) {
  if (name.size() > maxLength || !name.starts_with(kTemporaryLead) || !name.ends_with(kTemporaryEnd)) return false;
  const std::string_view middle = name.substr(kTemporaryLead.size(), name.size() - kTemporaryLead.size() - kTemporaryEnd.size());
  if (middle.size() < kUuidLength + 2) return false;
  const std::string_view uuid = middle.substr(middle.size() - kUuidLength);
  const std::string_view purpose = middle.substr(0, middle.size() - kUuidLength - 1);
  return middle[purpose.size()] == '-' && isPurpose(purpose) && Uuid::fromString(uuid).has_value();
}

ServedTemporaryName::Claim::Claim(std::string name) : name_(std::move(name)) {
  ClaimedNames& claimed = claimedNames();
  std::lock_guard guard(claimed.lock);
  claimed.names.insert(name_);
}

ServedTemporaryName::Claim::~Claim() {
  ClaimedNames& claimed = claimedNames();
  std::lock_guard guard(claimed.lock);
  claimed.names.erase(name_);
}

bool ServedTemporaryName::claimed(std::string_view name) {
  ClaimedNames& claimed = claimedNames();
  std::lock_guard guard(claimed.lock);
  return claimed.names.find(name) != claimed.names.end();
}

bool ServedTemporaryName::matchesEarlierForm(std::string_view name) {
  if (name.size() < kUuidLength + 2 || name.front() != '.') return false;
  const std::string_view uuid = name.substr(name.size() - kUuidLength);
  const std::string_view before = name.substr(0, name.size() - kUuidLength);
  const bool infix = before.ends_with(".kestrova-upload-") || before.ends_with(".kestrova-create-");
  return infix && before.size() > std::string_view(".kestrova-upload-").size() + 1 && Uuid::fromString(uuid).has_value();
}

namespace {

// Sweeps one open folder: removes its old temporaries, hands its sub-folders to `pending` when
// given, and tells whether it is to be looked at again: a younger temporary was left, or the folder
// could not be read in full (an entry read failing, or the examination of a name of the form or of
// a folder failing for another reason than the entry being gone). Only names of the form and folders (or
// entries whose type readdir does not give) are looked at more closely, so a folder of many files
// costs one read of its entries. Each call on the disk renews the calling thread's mark as it ends
// (ServedDiskCalls::progressed): a sweep of a big tree, or on a slow disk, answers while it moves.
bool sweepOpenFolder(SweepFolder folder, std::chrono::system_clock::time_point modifiedBefore,
                     std::vector<fs::path>& removed, std::vector<SweepFolder>* pending) {
  DIR* stream = ::fdopendir(folder.fd.get());
  ServedDiskCalls::progressed();  // it looks at the folder (fstat)
  if (stream == nullptr) return false;
  const int folderFd = folder.fd.release();  // the stream owns it now
  bool lookAgain = false;
  for (;;) {
    errno = 0;
    const dirent* record = ::readdir(stream);
    const int readError = errno;
    ServedDiskCalls::progressed();
    if (record == nullptr) {
      lookAgain = lookAgain || readError != 0;
      break;
    }
    const std::string_view name(record->d_name);
    if (name == "." || name == "..") continue;
    const bool temporaryName = ServedTemporaryName::matches(name) || ServedTemporaryName::matchesEarlierForm(name);
    const bool maybeFolder = record->d_type == DT_DIR || record->d_type == DT_UNKNOWN;
    if (!temporaryName && !(pending != nullptr && maybeFolder)) continue;
    struct stat info {};
    const int examined = ::fstatat(folderFd, record->d_name, &info, AT_SYMLINK_NOFOLLOW);
    const int examineError = examined == 0 ? 0 : errno;
    ServedDiskCalls::progressed();
    if (examined != 0) {
      lookAgain = lookAgain || examineError != ENOENT;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      if (pending == nullptr) continue;
      const int child = ::openat(folderFd, record->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ServedDiskCalls::progressed();
      if (child >= 0) pending->push_back(SweepFolder{FileDescriptor(child), folder.relative / name});
    } else if (S_ISREG(info.st_mode) && temporaryName) {
      if (!olderThan(info, modifiedBefore) || ServedTemporaryName::claimed(name)) {
        lookAgain = true;
      } else if (::unlinkat(folderFd, record->d_name, 0) == 0) {
        removed.push_back(folder.relative / name);
      }
      ServedDiskCalls::progressed();
    }
  }
  ::closedir(stream);
  return lookAgain;
}

}  // namespace

std::vector<fs::path> ServedTemporaryName::sweep(const RootDirectory& root,
                                                 std::chrono::system_clock::time_point modifiedBefore,
                                                 std::vector<fs::path>* foldersWithYoungerOnes) {
  std::vector<fs::path> removed;
  std::vector<SweepFolder> pending;
  try {
    pending.push_back(SweepFolder{root.openBeneath("", O_RDONLY | O_DIRECTORY), {}});
  } catch (const std::exception&) {
    return removed;
  }
  while (!pending.empty()) {
    SweepFolder folder = std::move(pending.back());
    pending.pop_back();
    const fs::path relative = folder.relative;
    if (sweepOpenFolder(std::move(folder), modifiedBefore, removed, &pending) && foldersWithYoungerOnes != nullptr) {
      foldersWithYoungerOnes->push_back(relative);
    }
  }
  return removed;
}

std::vector<fs::path> ServedTemporaryName::sweepFolders(const RootDirectory& root,
                                                        std::chrono::system_clock::time_point modifiedBefore,
                                                        std::vector<fs::path>& folders) {
  std::vector<fs::path> removed;
  std::vector<fs::path> stillHolding;
  for (const auto& relative : folders) {
    FileDescriptor fd;
    try {
      fd = root.openBeneath(relative, O_RDONLY | O_DIRECTORY);
    } catch (const std::exception&) {
      ServedDiskCalls::progressed();
      continue;  // gone or no longer a folder: nothing of ours left to wait for
    }
    ServedDiskCalls::progressed();
    if (sweepOpenFolder(SweepFolder{std::move(fd), relative}, modifiedBefore, removed, nullptr)) {
      stillHolding.push_back(relative);
    }
  }
  folders = std::move(stillHolding);
  return removed;
}

}  // namespace kestrova
