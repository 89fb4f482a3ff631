#include "agent/runtime/AgentHeartbeatJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files/WholeFile.h"
#include "platform/files/AtomicFile.h"

namespace kestrova {
namespace {

void appendInPlace(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "cannot write " + file.string());
    }
    written += static_cast<size_t>(count);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + file.string());
}

}  // namespace

void AgentHeartbeatJournal::append(const std::filesystem::path& file, std::string_view record) {
  std::string line(record);
  line.push_back('\n');

  std::error_code error;
  const bool exists = std::filesystem::exists(file, error);
  if (error) throw std::system_error(error, "cannot examine " + file.string());
  if (!exists) {
    AtomicFile::write(file, line, 0600);
    return;
  }
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) throw std::system_error(error, "cannot measure " + file.string());
  if (size < kCutThreshold) {
    appendInPlace(file, line);
    return;
  }

  const std::string contents = WholeFile::read(file);
  std::string_view tail(contents);
  if (tail.size() > kKeptBytes) tail.remove_prefix(tail.size() - kKeptBytes);
  // The tail most likely starts inside a record; keep only what follows its first line feed.
  const size_t firstLineEnd = tail.find('\n');
  tail = firstLineEnd == std::string_view::npos ? std::string_view() : tail.substr(firstLineEnd + 1);
  std::string rewritten;
  rewritten.reserve(tail.size() + line.size());
  rewritten.append(tail);
  rewritten.append(line);
  AtomicFile::write(file, rewritten, 0600);
}

}  // namespace kestrova
