/*
 * Captures the stat facts of a path as a plain value that can be compared, and condenses most of
 * them into one number. Both lookups share stampOfStat and differ only in whether a final symbolic
 * link is followed.
 */
#include "platform/files/FileStamp.h"

#include <string>

#include <sys/stat.h>

#include "platform/crypto/Sha256.h"

namespace kestrova {

namespace {

FileStamp stampOfStat(const struct stat& info) {
  return FileStamp{
      .device = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::int64_t>(info.st_size),
      .modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
      .modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
      .changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec),
      .changedNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec),
  };
}

}  // namespace

std::optional<FileStamp> FileStamp::of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return stampOfStat(info);
}

std::optional<FileStamp> FileStamp::ofTarget(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return stampOfStat(info);
}

std::int64_t FileStamp::fingerprint() const {
  // The separators keep neighbouring values apart: without them inode 1 with size 23 and inode 12
  // with size 3 would both begin with "123".
  const std::string facts = std::to_string(inode) + ":" + std::to_string(size) + ":" + std::to_string(modifiedSeconds) +
                            "." + std::to_string(modifiedNanoseconds) + ":" + std::to_string(changedSeconds) + "." +
                            std::to_string(changedNanoseconds);
  const auto digest = Sha256::hash(facts);
  std::uint64_t value = 0;
  // Takes the first eight digest bytes with the most significant first, so the number does not
  // depend on the machine's byte order.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  // Dropping the lowest bit leaves 63 bits, so the cast cannot turn negative: even eight bytes of
  // 0xFF give INT64_MAX.
  return static_cast<std::int64_t>(value >> 1);
}

}  // namespace kestrova
