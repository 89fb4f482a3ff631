/*
 * Keeps one JSON file per upload and turns failures into silence or an empty result. save() and
 * load() go through the same JSON format and the same file name rule, so what one writes the other
 * finds. purgeStaleSessions() works from the files' modification times and never parses a record.
 */
#include "phone/lan/DirectLanUploadSessionStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {

void DirectLanUploadSessionStore::save(const DirectLanUploadSessionState& state) const {
  // Encoding comes before any disk access, so a record that cannot be encoded leaves the former
  // file in place.
  std::string text;
  try {
    text = Json::encode(state, directLanUploadSessionFormat());
  } catch (const std::exception&) {
    return;
  }
  std::error_code ignored;
  // An error here needs no handling of its own: without the folder the write below fails and is
  // swallowed too.
  std::filesystem::create_directories(directory_, ignored);
  try {
    AtomicFile::write(sessionFile(state.uploadID), text, 0600);
  } catch (const std::exception&) {
  }
}

std::optional<DirectLanUploadSessionState> DirectLanUploadSessionStore::load(const std::string& uploadID) const {
  try {
    const std::string text = WholeFile::read(sessionFile(uploadID));
    return Json::decode<DirectLanUploadSessionState>(text, directLanUploadSessionFormat());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DirectLanUploadSessionStore::remove(const std::string& uploadID) const {
  ::unlink(sessionFile(uploadID).c_str());
}

void DirectLanUploadSessionStore::purgeStaleSessions(double olderThanSeconds, Date now) const {
  // The paths are gathered before anything is removed, so the iterator never walks a folder that
  // this loop is changing. An error partway through the listing removes nothing.
  std::vector<std::filesystem::path> names;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) names.push_back(entry.path());
  } catch (const std::exception&) {
    return;
  }
  for (const auto& path : names) {
    if (path.extension() != ".json") continue;
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link is not a regular file here, even when it
    // points to one.
    if (::lstat(path.c_str(), &status) == 0) {
      if (!S_ISREG(status.st_mode)) continue;
      const Date modified(std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
      const double age = std::chrono::duration<double>(now - modified).count();
      // An age equal to the limit keeps the file, and the negated test also keeps it when the
      // limit is NaN.
      if (!(age > olderThanSeconds)) continue;
    }
    // unlink(2) never removes a folder, whatever the entry turned into meanwhile.
    ::unlink(path.c_str());
  }
}

}  // namespace kestrova
