#include "phone/v3client/V3FileUploadSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files/FileRange.h"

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
  return FileRange::readBytes(file_.get(), std::max<std::int64_t>(offset, 0),
                              static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), url_);
}

}  // namespace kestrova
