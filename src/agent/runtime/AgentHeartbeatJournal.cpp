#include "agent/runtime/AgentHeartbeatJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/PrivateFileWriter.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

// Where the last record of `text` starts: the last "{" at the start of a line; npos when none.
size_t lastRecordStart(std::string_view text) {
  for (size_t at = text.size(); at > 0; --at) {
    if (text[at - 1] == '{' && (at == 1 || text[at - 2] == '\n')) return at - 1;
  }
  return std::string_view::npos;
}

// Whether `text` (a whole file) ends with a whole record: a line feed after either a line that is
// "}" alone (the end of a pretty-printed record) or a one-line record "{...}".
bool endsWithWholeRecord(std::string_view text) {
  if (!text.ends_with("}\n")) return false;
  const std::string_view body = text.substr(0, text.size() - 1);
  const size_t lineStart = body.rfind('\n') == std::string_view::npos ? 0 : body.rfind('\n') + 1;
  const std::string_view lastLine = body.substr(lineStart);
  return lastLine == "}" || lastLine.starts_with('{');
}

// The length the file must be cut to so that it ends with a whole record, or nothing when it does.
// Only a suspect ending makes it read more than the file's last 64 KiB.
std::optional<std::uintmax_t> tornLength(const std::filesystem::path& file, std::uintmax_t size) {
  constexpr std::uintmax_t kEndProbe = 65536;
  if (size == 0) return std::nullopt;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", file);
  std::string end(std::min(size, kEndProbe), '\0');
  const ssize_t count = ::pread(fd.get(), end.data(), end.size(), static_cast<off_t>(size - end.size()));
  if (count != static_cast<ssize_t>(end.size())) fail("cannot read", file);
  // The probe can judge only when it holds the whole last line.
  const bool holdsLastLine = end.size() == size || (end.size() >= 2 && end.rfind('\n', end.size() - 2) != std::string::npos);
  if (holdsLastLine && endsWithWholeRecord(end)) return std::nullopt;

  const std::string contents = WholeFile::read(file);
  if (endsWithWholeRecord(contents)) return std::nullopt;
  const size_t start = lastRecordStart(contents);
  return start == std::string::npos ? 0 : start;
}

// Writes the record and its line feed at the end of the file, cut to `cutTo` first when given.
void appendInPlace(const std::filesystem::path& file, std::string_view record, std::optional<std::uintmax_t> cutTo) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", file);
  if (cutTo && ::ftruncate(fd.get(), static_cast<off_t>(*cutTo)) != 0) fail("cannot repair", file);
  static constexpr std::uint8_t lineFeed = '\n';
  const ByteView data(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
  if (!PrivateFileWriter::writeAll(fd.get(), data) || !PrivateFileWriter::writeAll(fd.get(), ByteView(&lineFeed, 1))) {
    fail("cannot write", file);
  }
  if (::close(fd.release()) != 0) fail("cannot close", file);
}

}  // namespace

std::uintmax_t AgentHeartbeatJournal::append(const std::filesystem::path& file, std::string_view record,
                                             std::optional<std::uintmax_t> endOfLastAppend) {
  const auto withLineFeed = [record] {
    std::string line(record);
    line.push_back('\n');
    return line;
  };
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno != ENOENT) fail("cannot examine", file);
    const std::string line = withLineFeed();
    AtomicFile::write(file, line, 0600);
    return line.size();
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size < kCutThreshold) {
    const std::optional<std::uintmax_t> cutTo = size == endOfLastAppend ? std::nullopt : tornLength(file, size);
    appendInPlace(file, record, cutTo);
    return cutTo.value_or(size) + record.size() + 1;
  }

  const std::string line = withLineFeed();
  const std::string contents = WholeFile::read(file);
  std::string_view kept(contents);
  if (!endsWithWholeRecord(kept)) {
    const size_t start = lastRecordStart(kept);
    kept = kept.substr(0, start == std::string_view::npos ? 0 : start);
  }
  if (kept.size() > kKeptBytes) {
    // The cut most likely falls inside a record; keep from the first record that starts after it.
    const size_t cut = kept.size() - kKeptBytes;
    const bool atRecordStart = kept[cut] == '{' && kept[cut - 1] == '\n';
    const size_t next = atRecordStart ? cut : kept.find("\n{", cut);
    kept = next == std::string_view::npos ? std::string_view() : kept.substr(atRecordStart ? next : next + 1);
  }
  std::string rewritten;
  rewritten.reserve(kept.size() + line.size());
  rewritten.append(kept);
  rewritten.append(line);
  AtomicFile::write(file, rewritten, 0600);
  return rewritten.size();
}

}  // namespace kestrova
