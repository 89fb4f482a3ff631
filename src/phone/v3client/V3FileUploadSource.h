#pragma once

#include <cstdint>
#include <filesystem>

#include "phone/v3client/V3UploadSource.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {

// An upload source over a local file, read by position on the one descriptor opened at creation.
// The size is the file's when it was opened and never taken again: a file that shrinks afterwards
// gives short or empty reads, which the hash and the transfer report as uploadSourceChanged.
class V3FileUploadSource final : public V3UploadSource {
 public:
  // Throws std::system_error when the file cannot be opened or examined.
  explicit V3FileUploadSource(const std::filesystem::path& url);

  const std::filesystem::path& url() const { return url_; }
  std::int64_t size() const override { return size_; }
  // Reads until `count` bytes or the end of the file; at or past the end, empty bytes. A negative
  // offset reads from 0. Throws std::system_error when the read fails.
  Bytes read(std::int64_t offset, std::int64_t count) const override;

 private:
  std::filesystem::path url_;
  FileDescriptor file_;
  std::int64_t size_ = 0;
};

}  // namespace kestrova
