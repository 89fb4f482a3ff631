/*
 * Copies the agent's executable into the support folder, and only when the bytes there differ.
 * install() names the destination and hands over to copy(), which prepares the folder, compares
 * the two files and then streams the source through an atomic write. Comparing and copying share
 * one chunked read, so neither holds a whole executable in memory. No state is kept between calls.
 */
#include "agent/setup/AgentInstalledProgram.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {

namespace {

FileDescriptor openForReading(const std::filesystem::path& file) {
  FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!descriptor.valid()) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  return descriptor;
}

using Chunk = std::array<char, 64 * 1024>;

// Up to `buffer.size()` bytes; fewer only at the end of the file.
std::size_t readChunk(int fd, Chunk& buffer, const std::filesystem::path& file) {
  std::size_t filled = 0;
  // A read may return less than was asked for before the end of the file. Filling the chunk is
  // what lets sameBytes() compare two files chunk by chunk.
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read " + file.string());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// A destination that is missing, not a regular file or cannot be opened counts as different, so
// the copy goes ahead. A source that cannot be opened throws, as does a failed read of either
// file.
bool sameBytes(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(destination, error)) return false;
  FileDescriptor left = openForReading(source);
  FileDescriptor right(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
  if (!right.valid()) return false;
  const auto leftBuffer = std::make_unique<Chunk>();
  const auto rightBuffer = std::make_unique<Chunk>();
  while (true) {
    const std::size_t leftSize = readChunk(left.get(), *leftBuffer, source);
    const std::size_t rightSize = readChunk(right.get(), *rightBuffer, destination);
    // Chunks are short only at the end, so unequal sizes mean unequal lengths: files of 100 KiB
    // and 64 KiB both give 65536 bytes first, then 36864 against 0.
    if (leftSize != rightSize) return false;
    if (leftSize == 0) return true;
    if (std::memcmp(leftBuffer->data(), rightBuffer->data(), leftSize) != 0) return false;
  }
}

}  // namespace

bool AgentInstalledProgram::copy(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const std::filesystem::path folder = destination.parent_path();
  FolderMaker::createWithParents(folder, 0700);
  // Any copy still being written by another tray is younger than this.
  AtomicFile::removeOrphans(folder, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  if (sameBytes(source, destination)) return false;
  // The comparison read through its own descriptors, so this one starts at the first byte. Opening
  // it before the write means an unreadable source throws before a new file is begun.
  FileDescriptor input = openForReading(source);
  AtomicFile::write(destination, AtomicFile::Options{0755, partialSuffix}, [&](AtomicFile::Output& output) {
    const auto buffer = std::make_unique<Chunk>();
    while (const std::size_t size = readChunk(input.get(), *buffer, source)) {
      output.append(std::string_view(buffer->data(), size));
    }
  });
  return true;
}

std::filesystem::path AgentInstalledProgram::install(const AgentSetupPaths& paths, const std::filesystem::path& program) {
  const std::filesystem::path destination = pathFor(paths);
  copy(program, destination);
  return destination;
}

}  // namespace kestrova
