/*
 * Turns a log entry into one JSON line, appends it to a size-capped file, and trims methods,
 * targets and peer addresses to the form the log may hold. append() encodes before it takes the
 * lock, then checks the descriptor, opens, rotates and writes in that order. openFile() and
 * closeFile() keep fd_ and size_ in step: with nothing open they are -1 and 0. The static helpers
 * at the end touch none of this state.
 */
#include "agent/server/LanRequestLog.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/json/JsonWriter.h"
#include "platform/net/SocketCalls.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

constexpr std::size_t pathLimit = 512;
constexpr std::size_t sincePieceLimit = 128;

// mkdir -p with 0700 for every folder it has to make.
bool createFolders(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, so there is nothing to make.
  if (folder.empty()) return true;
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  // Parents are made first; the root is its own parent, which the comparison catches to end the
  // recursion.
  if (folder.has_parent_path() && folder.parent_path() != folder && !createFolders(folder.parent_path())) return false;
  // EEXIST counts as success because another process may make the folder between the stat and this
  // call.
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// A move that never replaces an existing destination.
bool moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only a missing flag or system call leads to the fallback; any other error, such as EEXIST, is
  // final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

// One write may take only part of the bytes: if 60 of 100 go out, the next call starts at byte 60.
// A count of 0 is a failure, so the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (count > 0) {
      offset += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

LanRequestLog::LanRequestLog(std::filesystem::path file, std::int64_t maximumBytes)
    : file_(std::move(file)), maximumBytes_(maximumBytes) {}

LanRequestLog::~LanRequestLog() { closeFile(); }

bool LanRequestLog::openFile() {
  if (!createFolders(file_.parent_path())) return false;
  // O_NOFOLLOW makes the open fail when the log's own name is a symbolic link.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    closeFile();
    return false;
  }
  // What an earlier run left in the file counts towards the cap.
  size_ = status.st_size;
  return true;
}

void LanRequestLog::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool LanRequestLog::rotateIfFull(std::int64_t lineLength) const {
  struct stat status {};
  if (::stat(file_.c_str(), &status) != 0) return true;  // gone: the next open begins a new file
  const std::int64_t size = status.st_size;
  // With a cap of 1000 and 900 bytes on disk, a 100-byte line still fits, while one of 101
  // rotates.
  if (size == 0 || size + lineLength <= maximumBytes_) return true;
  std::filesystem::path older = file_;
  older += ".1";
  ::unlink(older.c_str());
  // The old generation had to go first, since this move refuses a taken name.
  return moveWithoutReplacing(file_, older);
}

void LanRequestLog::append(const LanRequestLogEntry& entry) {
  std::string line;
  try {
    JsonFormat format;
    format.sortedKeys = true;
    format.escapeSlashes = false;
    line = JsonWriter::write(encodeJson(entry, format), format);
  } catch (...) {
    return;  // a value JSON cannot carry (a non-finite ms): this entry only is dropped
  }
  line.push_back('\n');
  const auto length = static_cast<std::int64_t>(line.size());

  std::lock_guard guard(lock_);
  if (fd_ >= 0) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || status.st_nlink == 0) closeFile();
  }
  if (fd_ < 0 && !openFile()) return;
  if (size_ > 0 && size_ + length > maximumBytes_) {
    // Closed before the rename, because an open descriptor would follow the file to its new name.
    closeFile();
    if (!rotateIfFull(length)) return;
    if (!openFile()) return;
  }
  if (!writeAll(fd_, line)) {
    closeFile();
    if (!openFile()) return;
    if (!writeAll(fd_, line)) {
      closeFile();
      return;
    }
  }
  // After a retry size_ was read afresh by openFile(), before the line went in, so adding the
  // length once is right on both paths.
  size_ += length;
}

std::string LanRequestLog::loggableMethod(std::string_view method) {
  return std::string(UnicodeText::leadingScalars(method, 16));
}

std::string LanRequestLog::loggablePath(std::string_view target) {
  const auto question = target.find('?');
  // Without a '?' the position is npos, and substr then keeps the whole target.
  const std::string_view path = target.substr(0, question);
  // Characters are counted as Unicode scalar values, so a cut never splits a UTF-8 sequence.
  const std::string_view kept = UnicodeText::leadingScalars(path, pathLimit);
  std::string logged = kept.size() < path.size() ? std::string(kept) + "..." : std::string(path);
  if (question == std::string_view::npos) return logged;

  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto ampersand = query.find('&');
    const std::string_view piece = query.substr(0, ampersand);
    if (piece.starts_with("since=")) {
      if (UnicodeText::leadByteCount(piece) <= sincePieceLimit) {
        logged.push_back('?');
        logged.append(piece);
      }
      // The first "since=" piece settles the matter: when it is too long, later ones are not tried
      // and the path is logged alone.
      return logged;
    }
    if (ampersand == std::string_view::npos) break;
    query.remove_prefix(ampersand + 1);
  }
  return logged;
}

std::string LanRequestLog::normalizedIP(std::string_view address) {
  const std::string_view cut = address.substr(0, address.find('%'));
  if (cut.size() >= 7 && cut.find('.') != std::string_view::npos) {
    std::string prefix(cut.substr(0, 7));
    for (auto& byte : prefix) {
      if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    }
    if (prefix == "::ffff:") return std::string(cut.substr(7));
  }
  return std::string(cut);
}

std::optional<std::string> LanRequestLog::peerAddress(int socketFD) {
  const auto text = SocketCalls::peerAddressText(socketFD);
  if (!text) return std::nullopt;
  return normalizedIP(*text);
}

}  // namespace kestrova
