#include "agent/runtime/AgentStatusWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "agent/runtime/AgentHeartbeatJournal.h"
#include "agent/runtime/AgentStatusFile.h"
#include "platform/encoding/Uuid.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/PrivateFileWriter.h"

namespace kestrova {
namespace {

[[noreturn]] void fail(int error, const char* what, const std::filesystem::path& file) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + file.string());
}

}  // namespace

AgentStatusWriter::AgentStatusWriter(const std::filesystem::path& stateDirectory)
    : folder_(stateDirectory),
      status_(AgentStatusFile::location(stateDirectory)),
      temporary_(stateDirectory / ("." + status_.filename().string() + "." + Uuid::random().uuidString())),
      heartbeat_(AgentHeartbeatJournal::location(stateDirectory)) {}

void AgentStatusWriter::writeStatus(std::string_view text) {
  const auto create = [this] {
    return FileDescriptor(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  FileDescriptor file = create();
  if (!file.valid() && errno == EEXIST) {
    // Only a write of this writer that could not remove its temporary leaves one of this name.
    ::unlink(temporary_.c_str());
    file = create();
  }
  if (!file.valid()) fail(errno, "cannot create temporary file for", status_);
  try {
    errno = 0;
    // The temporary is made 0600 whatever the umask.
    if (::fchmod(file.get(), 0600) != 0) fail(errno, "cannot set mode of", status_);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!PrivateFileWriter::writeAll(file.get(), bytes)) fail(errno != 0 ? errno : EIO, "cannot write", status_);
    // Flushed before the rename: after a crash the name holds the old record or all of the new.
    if (::fsync(file.get()) != 0) fail(errno, "cannot flush", status_);
    if (::close(file.release()) != 0) fail(errno, "cannot close", status_);
    if (::rename(temporary_.c_str(), status_.c_str()) != 0) fail(errno, "cannot replace", status_);
  } catch (...) {
    file.reset();
    ::unlink(temporary_.c_str());
    throw;
  }
  const FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

void AgentStatusWriter::appendHeartbeat(std::string_view text) {
  // Forgotten first: after a failure the file's end is read again rather than trusted.
  const std::optional<std::uintmax_t> lastEnd = std::exchange(heartbeatEnd_, std::nullopt);
  heartbeatEnd_ = AgentHeartbeatJournal::append(heartbeat_, text, lastEnd);
}

}  // namespace kestrova
