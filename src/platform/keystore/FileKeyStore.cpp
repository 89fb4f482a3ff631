/*
 * Maps each item to a file path by hashing its names, then works directly on that file. Nothing is
 * cached and no lock is held, so every call sees the disk as it is. System failures leave as
 * KeyStoreError carrying a negated error code.
 */
#include "platform/keystore/FileKeyStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FolderMaker.h"
#include "platform/keystore/KeyStoreError.h"

namespace kestrova {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  // A zero code becomes EIO, so the status stays negative.
  const int code = error == 0 ? EIO : error;
  throw KeyStoreError(-code, what + ": " + std::strerror(code));
}

}  // namespace

std::filesystem::path FileKeyStore::fileFor(const KeyStoreItem& item) const {
  Sha256 hash;
  for (const std::string* part : {&item.accessGroup, &item.service, &item.account}) {
    hash.update(bytesOf(*part));
    // The zero byte marks where a part ends: service "ab" with account "c" must not hash like "a"
    // with "bc".
    hash.update(Bytes{0});
  }
  return folder_ / (Hex::encode(hash.finish()) + ".key");
}

std::optional<Bytes> FileKeyStore::read(const KeyStoreItem& item) {
  const std::filesystem::path file = fileFor(item);
  // With O_NOFOLLOW, a symbolic link in the file's place fails the open and is reported as an
  // error, not as a missing item.
  FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!descriptor.valid()) {
    // Also the answer before the first write, when the folder itself may not exist.
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "cannot open key file " + file.string());
  }
  Bytes contents;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(errno, "cannot read key file " + file.string());
    // Only a zero count ends the loop, as a read may return less than asked. An empty file gives
    // empty bytes, distinct from nullopt.
    if (count == 0) return contents;
    contents.insert(contents.end(), buffer, buffer + count);
  }
}

void FileKeyStore::write(const KeyStoreItem& item, ByteView bytes) {
  const std::filesystem::path file = fileFor(item);
  try {
    // The folder must exist before the file can be put in it.
    FolderMaker::createWithParents(folder_, 0700);
    AtomicFile::write(file, bytes, 0600);
  } catch (const std::system_error& error) {
    const int code = error.code().value() == 0 ? EIO : error.code().value();
    throw KeyStoreError(-code, error.what());
  }
}

void FileKeyStore::remove(const KeyStoreItem& item) {
  const std::filesystem::path file = fileFor(item);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) fail(errno, "cannot remove key file " + file.string());
}

}  // namespace kestrova
