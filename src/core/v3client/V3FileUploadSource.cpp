#include "core/v3client/V3FileUploadSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kestrova {

// The size comes from the opened descriptor rather than the path, so it describes the very file
// that is read afterwards even when the path is swapped in between.
V3FileUploadSource::V3FileUploadSource(const std::filesystem::path& url)
    : url_(url), file_(::open(url.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (!file_.valid()) throw std::system_error(errno, std::generic_category(), "open " + url.string());
  struct stat status {};
  if (::fstat(file_.get(), &status) != 0) throw std::system_error(errno, std::generic_category(), "stat " + url.string());
  size_ = S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : 0;
}

Bytes V3FileUploadSource::read(std::int64_t offset, std::int64_t count) const {
  Bytes bytes(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::size_t filled = 0;
  off_t position = static_cast<off_t>(std::max<std::int64_t>(offset, 0));
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(file_.get(), bytes.data() + filled, bytes.size() - filled, position);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + url_.string());
    }
    filled += static_cast<std::size_t>(got);
    position += got;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace kestrova
