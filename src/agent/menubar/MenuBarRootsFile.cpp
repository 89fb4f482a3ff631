/*
 * Edits the roots document as a whole: its bytes are decoded, entries dropped or added, and the
 * list encoded again. inserting() and removing() do this in memory, while add() and remove() wrap
 * them in reading and replacing the file. A decoding error leaves before the write, so a document
 * that cannot be read is not overwritten.
 */
#include "agent/menubar/MenuBarRootsFile.h"

#include <sys/stat.h>

#include <system_error>

#include "agent/common/AgentDocumentFormat.h"
#include "platform/encoding/Base64.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderBookmark.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {

namespace {

constexpr mode_t rootsFileMode = 0600;

SelectedRoots readList(const std::optional<Bytes>& contents) {
  if (!contents || contents->empty()) return SelectedRoots{};
  return Json::decode<SelectedRoots>(viewOf(*contents), agentDocumentFormat());
}

Bytes writeList(const SelectedRoots& roots) { return bytesOf(Json::encode(roots, agentDocumentFormat())); }

// `comparisonForm` must already be standardized, since it is compared as text; a raw "/a/b/../c"
// could miss its entry.
SelectedRoots without(const SelectedRoots& roots, const std::string& comparisonForm) {
  SelectedRoots kept;
  for (const auto& entry : roots.roots) {
    if (entry.standardizedPath() != comparisonForm) kept.roots.push_back(entry);
  }
  return kept;
}

std::optional<Bytes> readIfExists(const std::filesystem::path& file) {
  const auto text = WholeFile::readIfExists(file);
  if (!text) return std::nullopt;
  return bytesOf(*text);
}

}  // namespace

// The base class is initialized before path_, so the message copies `path` before it is moved
// away.
MenuBarRootsFile::EditError::EditError(std::string path)
    : std::runtime_error("Not a folder: " + path), path_(std::move(path)) {}

MenuBarRootsFile::EditError MenuBarRootsFile::EditError::notADirectory(std::string path) {
  return EditError(std::move(path));
}

Bytes MenuBarRootsFile::folderBookmark(const std::filesystem::path& folder) {
  return FolderBookmark::make(folder).encoded();
}

Bytes MenuBarRootsFile::inserting(const SelectedRootEntry& entry, const std::optional<Bytes>& contents) {
  const std::string comparisonForm = entry.standardizedPath();
  SelectedRoots roots = without(readList(contents), comparisonForm);
  // A folder already listed moves to the front with its new bookmark: adding B to A, B gives B, A.
  roots.roots.insert(roots.roots.begin(), SelectedRootEntry{comparisonForm, entry.securityScopedBookmarkDataBase64});
  return writeList(roots);
}

Bytes MenuBarRootsFile::removing(const std::string& path, const std::optional<Bytes>& contents) {
  return writeList(without(readList(contents), standardizedFolderPath(path)));
}

SelectedRootEntry MenuBarRootsFile::add(const std::filesystem::path& folder, const std::filesystem::path& rootsFile,
                                        const BookmarkMaker& makeBookmark) {
  const std::string folderPath = standardizedFolderPath(folder.string());
  struct stat status {};
  // stat() follows symbolic links, so a link to a folder passes; any failure of the call counts as
  // not a folder.
  if (::stat(folderPath.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) throw EditError::notADirectory(folderPath);

  // Made before the file is read, so a slow maker does not widen the gap between reading and
  // replacing the list, and one that throws leaves no new folder behind.
  const Bytes bookmark = makeBookmark(folderPath);
  SelectedRootEntry entry{folderPath, Base64::encode(bookmark)};

  if (rootsFile.has_parent_path()) std::filesystem::create_directories(rootsFile.parent_path());
  const Bytes contents = inserting(entry, readIfExists(rootsFile));
  AtomicFile::write(rootsFile, ByteView(contents), rootsFileMode);
  return entry;
}

void MenuBarRootsFile::remove(const std::string& path, const std::filesystem::path& rootsFile) {
  const Bytes contents = removing(path, readIfExists(rootsFile));
  AtomicFile::write(rootsFile, ByteView(contents), rootsFileMode);
}

std::vector<std::string> MenuBarRootsFile::folders(const std::filesystem::path& rootsFile) {
  std::vector<std::string> result;
  // The loop keeps the decoded temporary alive because `roots` is its data member; a getter
  // returning a reference might not.
  for (const auto& entry : readList(readIfExists(rootsFile)).roots) result.push_back(entry.standardizedPath());
  return result;
}

std::optional<std::string> MenuBarRootsFile::sharedBy(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& folders) {
  // The closing slash makes the prefix test stop at whole components: "/a/bc/" does not start with
  // "/a/b/", while "/a/b/" matches itself. "/" gains no second slash, so it still holds every
  // absolute path.
  const auto withSlash = [](std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
  };
  const std::string candidate = withSlash(standardizedFolderPath(folder.string()));
  for (const auto& shared : folders) {
    // The first match in list order wins, not the deepest: with "/a" before "/a/b", the folder
    // "/a/b/c" gives "/a".
    if (candidate.starts_with(withSlash(standardizedFolderPath(shared)))) return shared;
  }
  return std::nullopt;
}

}  // namespace kestrova
