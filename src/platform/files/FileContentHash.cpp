#include "platform/files/FileContentHash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {

std::string FileContentHash::sha256Hex(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  try {
    return sha256Hex(fd.get());
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "read " + path.string());
  }
}

std::string FileContentHash::sha256Hex(int fd) {
  Sha256 hash;
  std::vector<std::uint8_t> piece(pieceBytes);
  for (;;) {
    const ssize_t count = ::read(fd, piece.data(), piece.size());
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    hash.update(ByteView(piece.data(), static_cast<std::size_t>(count)));
  }
  const auto digest = hash.finish();
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

}  // namespace kestrova
