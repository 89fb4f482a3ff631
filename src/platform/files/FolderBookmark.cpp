/*
 * Turns a folder into a small JSON record and later back into a path, with a verdict on whether
 * the same folder is still there. make records the path with its device and inode, encoded writes
 * them out, and resolve parses the bytes and examines the path anew. Writing and reading share
 * bookmarkFormat, and both examinations go through folderStatus, so they fail alike.
 */
#include "platform/files/FolderBookmark.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/json/Json.h"

namespace kestrova {
namespace {

JsonFormat bookmarkFormat() {
  JsonFormat format;
  format.pretty = false;
  format.sortedKeys = true;
  return format;
}

struct stat folderStatus(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder is accepted, and the device and inode are
  // those of its target.
  if (::stat(path.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot examine " + path);
  }
  if (!S_ISDIR(info.st_mode)) {
    throw std::system_error(ENOTDIR, std::generic_category(), path + " is not a folder");
  }
  return info;
}

}  // namespace

FolderBookmark FolderBookmark::make(const std::filesystem::path& folder) {
  const std::string path = folder.string();
  const struct stat info = folderStatus(path);
  return FolderBookmark{path, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Bytes FolderBookmark::encoded() const {
  const JsonFormat format = bookmarkFormat();
  const JsonValue value =
      JsonObjectBuilder(format).add("device", device).add("inode", inode).add("path", path).build();
  return bytesOf(JsonWriter::write(value, format));
}

FolderBookmark::Resolution FolderBookmark::resolve(ByteView data) {
  FolderBookmark bookmark;
  try {
    const JsonValue root = JsonParser::parse(textOf(data));
    const JsonReader reader(root, bookmarkFormat());
    bookmark.path = reader.decode<std::string>("path");
    bookmark.device = reader.decode<std::uint64_t>("device");
    bookmark.inode = reader.decode<std::uint64_t>("inode");
  } catch (const JsonError&) {
    throw std::system_error(EINVAL, std::generic_category(), "the data is not a folder bookmark");
  }
  // A relative path would depend on the working folder of the process that resolves it. make
  // stores the path as given, so this is where a relative one is refused.
  if (bookmark.path.empty() || bookmark.path.front() != '/') {
    throw std::system_error(EINVAL, std::generic_category(), "the data is not a folder bookmark");
  }
  const struct stat info = folderStatus(bookmark.path);
  // An inode number is unique only within its device, so both must match. A mismatch is no error:
  // the path is still returned, marked stale, and the caller decides.
  const bool sameFolder = static_cast<std::uint64_t>(info.st_dev) == bookmark.device &&
                          static_cast<std::uint64_t>(info.st_ino) == bookmark.inode;
  return Resolution{bookmark.path, !sameFolder};
}

}  // namespace kestrova
