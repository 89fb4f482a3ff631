/*
 * Hashes and copies files through a descriptor that openRegularFile() has checked. Both public
 * methods read from that descriptor alone, so replacing the path afterwards does not change which
 * file is read. A copy passes each chunk to the digest and the temporary file in one loop.
 */
#include "core/snapshot/ProviderSnapshotContentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileContentHash.h"

namespace kestrova {
namespace {

constexpr std::size_t kChunkSize = 1 << 20;

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Owns one descriptor. A moved-from object holds -1, so the descriptor is closed once; assignment
// is deleted, so an owned one cannot be overwritten and leaked.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// O_NONBLOCK keeps open() from waiting on a pipe; the type check then refuses it.
Descriptor openRegularFile(const std::filesystem::path& file) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "cannot open", file);
  // Asks the open descriptor, not the path, so the file checked is the file read. The wrapper
  // closes it if a check throws.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail(errno, "cannot read the status of", file);
  if (!S_ISREG(info.st_mode)) fail(EINVAL, "not a regular file:", file);
  return fd;
}

// Reads the whole file chunk by chunk; `consume` gets each chunk.
template <class Consume>
void readChunks(int fd, const std::filesystem::path& file, Consume consume) {
  const auto buffer = std::make_unique<std::uint8_t[]>(kChunkSize);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.get(), kChunkSize);
    if (count == 0) return;
    if (count < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read", file);
    }
    // A read may return fewer bytes than asked for, so the view covers count bytes, not the whole
    // buffer.
    consume(ByteView(buffer.get(), static_cast<std::size_t>(count)));
  }
}

std::string hexOf(Sha256& digest) {
  const auto bytes = digest.finish();
  return Hex::encode(ByteView(bytes.data(), bytes.size()));
}

}  // namespace

std::string ProviderSnapshotContentFiles::hashFile(const std::filesystem::path& file) {
  const Descriptor source = openRegularFile(file);
  try {
    return FileContentHash::sha256Hex(source.get());
  } catch (const std::system_error& error) {
    // Thrown again to add the path, since the hasher is given only a descriptor.
    fail(error.code().value(), "cannot read", file);
  }
}

std::optional<std::string> ProviderSnapshotContentFiles::copyAtomically(const std::filesystem::path& from,
                                                                        const std::filesystem::path& to,
                                                                        bool hashCopy) {
  // Opened before the write starts, so a refused source creates no temporary file.
  const Descriptor source = openRegularFile(from);
  Sha256 digest;
  // Hidden by its leading ".", a copy in progress is passed by the sweep of unreferenced contents.
  AtomicFile::write(to, {.mode = 0600, .temporarySuffix = ".scan"}, [&](AtomicFile::Output& copy) {
    readChunks(source.get(), from, [&](ByteView chunk) {
      if (hashCopy) digest.update(chunk);
      copy.append(chunk);
    });
  });
  std::optional<std::string> hash;
  if (hashCopy) hash = hexOf(digest);
  return hash;
}

}  // namespace kestrova
