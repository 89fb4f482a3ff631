/*
 * Keeps an interrupted download's bytes and their entity tag on disk so that a later attempt can
 * continue. The partial file's length is itself the record of progress: adoptExistingPartial turns
 * it into resumeOffset, and write moves that offset on. The metadata file ties the bytes to an
 * item and version, and is written through recordValidator.
 */
#include "phone/lan/DirectLanPartialDownloadState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "phone/lan/DirectLanPartialDownloadMetadata.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/files/AtomicFile.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {
namespace {

// Metadata files are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaximumMetadataBytes = 64 * 1024;

// Call this directly after the failed system call, because errno is read here and another call in
// between could replace it.
[[noreturn]] void throwErrno(const std::filesystem::path& path, const char* step) {
  throw std::system_error(errno, std::generic_category(), std::string(step) + " " + path.string());
}

// A missing, unreadable, oversized or malformed file gives nullopt alike, so the caller treats
// damaged metadata as if there were none.
std::optional<DirectLanPartialDownloadMetadata> readMetadata(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // Checked after each append, so the text held stays within the limit plus one 4096-byte
    // buffer.
    if (text.size() > kMaximumMetadataBytes) return std::nullopt;
  }
  try {
    const JsonValue root = JsonParser::parse(text);
    return JsonReader(root, DirectLanPartialDownloadMetadata::jsonFormat()).get<DirectLanPartialDownloadMetadata>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

DirectLanPartialDownloadState DirectLanPartialDownloadState::forDestination(ProviderItemSnapshot item,
                                                                            const std::filesystem::path& destination) {
  std::filesystem::path partial = destination;
  // += appends to the name without a separator, where /= would add a path component: "a/f.bin"
  // becomes "a/f.bin.part", then "a/f.bin.part.meta".
  partial += ".part";
  std::filesystem::path metadata = partial;
  metadata += ".meta";
  return DirectLanPartialDownloadState{std::move(item), std::move(partial), std::move(metadata), 0, std::nullopt};
}

void DirectLanPartialDownloadState::adoptExistingPartial() {
  struct stat status {};
  // lstat describes a symbolic link itself and not its target, so a link fails the regular-file
  // test.
  if (::lstat(partialURL.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return reset();
  const std::int64_t partialSize = status.st_size;
  if (partialSize < 1) return reset();
  // For an item of 1000 bytes a partial of 999 is resumed and one of 1000 is discarded, since
  // there would be no next byte to ask for.
  if (item.size >= 1 && partialSize >= item.size) return reset();
  const auto metadata = readMetadata(metadataURL);
  if (metadata && !metadata->matches(item)) return reset();
  resumeOffset = partialSize;
  if (metadata && metadata->etag) validator = metadata->etag;
}

void DirectLanPartialDownloadState::reset() {
  ::unlink(partialURL.c_str());
  ::unlink(metadataURL.c_str());
  resumeOffset = 0;
  validator.reset();
}

void DirectLanPartialDownloadState::recordValidator(const std::optional<std::string>& tag) {
  if (!tag || tag->empty()) return;
  struct stat status {};
  // The file check matters after a failed write: the tag is then already in memory, and the same
  // tag coming again gives the write another try.
  if (tag == validator && ::lstat(metadataURL.c_str(), &status) == 0) return;
  validator = tag;
  const DirectLanPartialDownloadMetadata metadata{DirectLanPartialDownloadMetadata::kCurrentVersion, item.itemID.rawValue(),
                                                  item.baseContentVersionTag(), tag};
  try {
    const auto& format = DirectLanPartialDownloadMetadata::jsonFormat();
    AtomicFile::write(metadataURL, JsonWriter::write(encodeJson(metadata, format), format), 0600);
  } catch (const std::exception&) {
    // Without the file a later run resumes from the partial's length, only without If-Range.
  }
}

FileDescriptor DirectLanPartialDownloadState::openForWriting(std::int64_t offset) const {
  KESTROVA_PRECONDITION(offset >= 0, "a partial file offset is a length");
  // There is no O_TRUNC because the bytes before the offset must survive a resume.
  FileDescriptor file(::open(partialURL.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) throwErrno(partialURL, "open");
  // A file of 5000 bytes opened at offset 4096 loses its last 904. Past the current end ftruncate
  // fills with zeros, so the offset must not exceed the bytes really held.
  if (::ftruncate(file.get(), offset) != 0) throwErrno(partialURL, "truncate");
  if (::lseek(file.get(), offset, SEEK_SET) < 0) throwErrno(partialURL, "seek");
  return file;
}

void DirectLanPartialDownloadState::write(ByteView data, std::int64_t offset) {
  FileDescriptor file = openForWriting(offset);
  std::size_t written = 0;
  while (written < data.size()) {
    // write may accept fewer bytes than asked: if 6000 of 10 000 go out, the next turn sends the
    // remaining 4000 from data + 6000.
    const ssize_t count = ::write(file.get(), data.data() + written, data.size() - written);
    if (count < 0 && errno == EINTR) continue;
    // Bytes already written stay on disk beyond resumeOffset; the next write at that offset cuts
    // them off first.
    if (count < 0) throwErrno(partialURL, "write");
    written += static_cast<std::size_t>(count);
  }
  resumeOffset = offset + static_cast<std::int64_t>(data.size());
}

}  // namespace kestrova
