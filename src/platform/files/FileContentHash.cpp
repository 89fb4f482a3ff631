#include "platform/files/FileContentHash.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/RegularFileOpen.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/net/ParkedThreads.h"

namespace kestrova {
namespace {

// The bytes of one read(2) from the descriptor's position (0 at its end), retried when interrupted.
std::size_t readPiece(int fd, std::vector<std::uint8_t>& piece) {
  for (;;) {
    const ssize_t count = ::read(fd, piece.data(), piece.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

}  // namespace

std::string FileContentHash::sha256Hex(const std::filesystem::path& path) {
  // Never waiting on a FIFO or a device that stands where a file was.
  FileDescriptor fd(::open(path.c_str(), RegularFileOpen::flags));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  RegularFileOpen::admit(fd.get(), ("open " + path.string()).c_str());
  try {
    return sha256Hex(fd.get());
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "read " + path.string());
  }
}

std::string FileContentHash::sha256Hex(int fd) {
  Sha256 hash;
  // Two pieces once the file fills one: the next is read on a parked thread while this one is
  // hashed, so a large file takes about as long as its hashing alone. A short read means the end
  // (or nearly), so a small file is read and hashed on the caller's thread only.
  std::array<std::vector<std::uint8_t>, 2> pieces;
  pieces[0].resize(pieceBytes);
  std::size_t current = 0;
  std::size_t count = readPiece(fd, pieces[0]);
  while (count > 0) {
    // Each piece read is a step of the call: a hash on a served disk answers while it moves on.
    ServedDiskCalls::progressed();
    if (count < pieceBytes) {
      hash.update(ByteView(pieces[current].data(), count));
      count = readPiece(fd, pieces[current]);
      continue;
    }
    const std::size_t other = 1 - current;
    pieces[other].resize(pieceBytes);
    auto next = ParkedThreads::shared().async([fd, &piece = pieces[other]] { return readPiece(fd, piece); });
    hash.update(ByteView(pieces[current].data(), count));
    count = next.get();
    current = other;
  }
  const auto digest = hash.finish();
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

}  // namespace kestrova
