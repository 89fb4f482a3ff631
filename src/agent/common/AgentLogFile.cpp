/*
 * Appends lines to a size-limited log, opening it lazily under the mutex and keeping the
 * descriptor for later calls. Methods ending in Locked expect the caller to hold that mutex, which
 * also guards the size and the standard error flag.
 */
#include "agent/common/AgentLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files/FileDescriptor.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {

AgentLogFile::AgentLogFile(std::filesystem::path folder, std::uint64_t maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {}

AgentLogFile::~AgentLogFile() {
  std::lock_guard guard(mutex_);
  closeLocked();
}

bool AgentLogFile::openLocked() {
  if (descriptor_ >= 0) return true;
  std::error_code ignored;
  // True only when a folder was really made, so an existing folder keeps its rights.
  if (std::filesystem::create_directories(folder_, ignored)) ::chmod(folder_.c_str(), 0700);
  // O_APPEND puts each write at the current end even while standard error writes there too;
  // O_NOFOLLOW refuses a symbolic link as the file itself.
  descriptor_ = ::open(file().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor_ < 0) return false;
  struct stat facts {};
  // A file left by an older run with wider rights is narrowed before anything more goes into it.
  if (::fstat(descriptor_, &facts) != 0 || (::fchmod(descriptor_, 0600) != 0 && (facts.st_mode & 077) != 0)) {
    // A failed narrowing matters only while group or others have rights: 0644 & 077 leaves 044 and
    // is refused, 0600 leaves 0 and goes on.
    closeLocked();
    return false;
  }
  // Counts what earlier runs left, so the limit holds across restarts.
  size_ = static_cast<std::uint64_t>(facts.st_size);
  struct stat standardError {};
  // Device and inode together identify the file, whatever path standard error was opened by.
  if (::fstat(STDERR_FILENO, &standardError) == 0 && standardError.st_dev == facts.st_dev &&
      standardError.st_ino == facts.st_ino) {
    carriesStandardError_ = true;
  } else if (carriesStandardError_) {
    // A new file after the limit: standard error moves along from the one put aside.
    ::dup2(descriptor_, STDERR_FILENO);
  }
  return true;
}

void AgentLogFile::takeStandardStreams(const std::filesystem::path& file) {
  if (file.has_parent_path()) FolderMaker::createWithParents(file.parent_path(), 0700);
  const FileDescriptor log(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log.valid()) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  struct stat facts {};
  if (::fstat(log.get(), &facts) != 0 || (::fchmod(log.get(), 0600) != 0 && (facts.st_mode & 077) != 0)) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + file.string() + " private");
  }
  // The copies dup2 makes lack O_CLOEXEC, so both streams survive an exec, while `log` itself
  // closes on return.
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    while (::dup2(log.get(), stream) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot write to " + file.string());
    }
  }
}

bool AgentLogFile::carriesStandardError() {
  std::lock_guard guard(mutex_);
  return carriesStandardError_;
}

void AgentLogFile::closeLocked() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  size_ = 0;
}

void AgentLogFile::append(std::string_view line) {
  const std::string withEnd = std::string(line) + "\n";
  std::lock_guard guard(mutex_);
  if (!openLocked()) return;
  // With a limit of 100 and 90 bytes held, a line of 9 characters plus its end still fits; one of
  // 10 makes 101 and starts a new file. An empty file is never put aside, so an overlong line is
  // written whole.
  if (size_ > 0 && size_ + withEnd.size() > maxBytes_) {
    // Without this, openLocked() would return early and keep writing to the renamed file.
    closeLocked();
    std::error_code ignored;
    std::filesystem::rename(file(), folder_ / previousFileName, ignored);
    if (!openLocked()) return;
  }
  const ssize_t written = ::write(descriptor_, withEnd.data(), withEnd.size());
  if (written > 0) size_ += static_cast<std::uint64_t>(written);
}

}  // namespace kestrova
