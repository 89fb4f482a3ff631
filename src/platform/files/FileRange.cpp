/*
 * Every public read ends in readRangeTo, which repeats positional reads until the range is full or
 * the file ends. The variants that return or refill a container go through readRangeInto, which
 * sizes it for the whole range and then trims it to what arrived; the span variant hands its
 * memory straight to the loop. No state is kept between calls, and the descriptor remains the
 * caller's to close.
 */
#include "platform/files/FileRange.h"

#include <cerrno>
#include <system_error>

namespace kestrova {
namespace {

std::size_t readRangeTo(int fd, std::int64_t offset, void* to, std::size_t length, const std::filesystem::path& path,
                        FileRange::PositionalRead positionalRead) {
  auto* bytes = static_cast<std::uint8_t*>(to);
  std::size_t filled = 0;
  // For length 10 at offset 100, a first read of 4 bytes leaves filled at 4, so the next one asks
  // for 6 bytes at offset 104.
  while (filled < length) {
    const ssize_t got = positionalRead(fd, bytes + filled, length - filled,
                                       static_cast<off_t>(offset + static_cast<std::int64_t>(filled)));
    if (got < 0) {
      // An interrupted call transferred nothing, so the same position is asked for again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    // The count asked for is above 0 inside the loop, so 0 can only mean the end of the file;
    // without the break a range reaching past it would loop forever.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

template <class Buffer>
void readRangeInto(int fd, std::int64_t offset, std::size_t length, const std::filesystem::path& path,
                   FileRange::PositionalRead positionalRead, Buffer& buffer) {
  buffer.resize(length);
  // Cuts off the tail that no read filled. When the loop throws, this resize is skipped and the
  // buffer keeps its full length, only partly filled.
  buffer.resize(readRangeTo(fd, offset, buffer.data(), length, path, positionalRead));
}

template <class Buffer>
Buffer readRange(int fd, std::int64_t offset, std::size_t length, const std::filesystem::path& path,
                 FileRange::PositionalRead positionalRead) {
  Buffer buffer;
  readRangeInto(fd, offset, length, path, positionalRead, buffer);
  return buffer;
}

}  // namespace

std::string FileRange::read(int fd, std::int64_t offset, std::size_t length, const std::filesystem::path& path,
                            PositionalRead positionalRead) {
  return readRange<std::string>(fd, offset, length, path, positionalRead);
}

Bytes FileRange::readBytes(int fd, std::int64_t offset, std::size_t length, const std::filesystem::path& path,
                           PositionalRead positionalRead) {
  return readRange<Bytes>(fd, offset, length, path, positionalRead);
}

void FileRange::readInto(int fd, std::int64_t offset, std::size_t length, Bytes& out, const std::filesystem::path& path,
                         PositionalRead positionalRead) {
  readRangeInto(fd, offset, length, path, positionalRead, out);
}

std::size_t FileRange::readInto(int fd, std::int64_t offset, std::span<std::uint8_t> out,
                                const std::filesystem::path& path, PositionalRead positionalRead) {
  return readRangeTo(fd, offset, out.data(), out.size(), path, positionalRead);
}

}  // namespace kestrova
