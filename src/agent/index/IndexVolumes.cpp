/*
 * Finds which entry of a by-uuid folder stands for a device number. The device is first compared
 * with the block devices that the folder's entries resolve to. Failing that, the mount table text
 * is searched for the device's mount source, and that source's own device number is looked up in
 * the same folder. A lookup that fails gives nothing rather than an error, and no state is kept
 * between calls.
 */
#include "agent/index/IndexVolumes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace kestrova {

namespace {

// Runs of blanks give no empty fields. The views point into the text behind `line`, which must
// outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = line.find(' ', start);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

// mountinfo writes a blank, a tab, a line end and a backslash as three octal digits after "\".
std::string decodeEscapes(std::string_view field) {
  std::string decoded;
  for (std::size_t at = 0; at < field.size(); ++at) {
    // A blank arrives as \040: 0 * 64 + 4 * 8 + 0 = 32. A backslash without three octal digits
    // after it is copied unchanged.
    const std::string_view digits = field.substr(at + 1, 3);
    if (field[at] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
      decoded += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      at += 3;
      continue;
    }
    decoded += field[at];
  }
  return decoded;
}

// A file that cannot be opened gives empty text, in which mountSource finds nothing.
std::string readWholeFile(std::string_view path) {
  std::ifstream in{std::string(path)};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> IndexVolumes::mountSource(std::string_view mountInfo, std::uint64_t device) {
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::size_t start = 0;
  while (start < mountInfo.size()) {
    std::size_t end = mountInfo.find('\n', start);
    if (end == std::string_view::npos) end = mountInfo.size();
    const auto fields = splitFields(mountInfo.substr(start, end - start));
    start = end + 1;
    // id, parent id, major:minor, root, mount point, options, optional fields..., "-", type, source
    if (fields.size() < 3 || fields[2] != wanted) continue;
    // The number of optional fields varies, so the separator is searched for: in "36 35 8:1 /
    // /data rw shared:1 - ext4 /dev/sda1 rw" it is field 7 and the source is field 9.
    for (std::size_t at = 6; at + 2 < fields.size(); ++at) {
      if (fields[at] == "-") return decodeEscapes(fields[at + 2]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> IndexVolumes::entryForBlockDevice(const std::string& folder, std::uint64_t device) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // stat follows a link to its device node, and a dangling link is skipped. The node's own
    // number is in st_rdev; st_dev would name the file system that holds the node.
    if (::stat((folder + "/" + name).c_str(), &info) != 0) continue;
    // Character and block devices number independently: only a block device can match.
    if (S_ISBLK(info.st_mode) && info.st_rdev == device) {
      found = name;
      break;
    }
  }
  ::closedir(directory);
  return found;
}

std::optional<std::string> IndexVolumes::uuid(std::uint64_t device, const std::string& byUUIDFolderPath,
                                              std::string_view mountInfo) {
  if (auto direct = entryForBlockDevice(byUUIDFolderPath, device)) return direct;
  const auto source = mountSource(mountInfo, device);
  if (!source || source->rfind("/dev/", 0) != 0) return std::nullopt;
  struct stat info {};
  if (::stat(source->c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
  // A btrfs mount may report 0:45 while its source is the node 8:2, so the node's number is looked
  // up here, not `device`.
  return entryForBlockDevice(byUUIDFolderPath, info.st_rdev);
}

std::optional<std::string> IndexVolumes::uuid(std::uint64_t device) {
  return uuid(device, std::string(byUUIDFolder), readWholeFile(mountInfoFile));
}

}  // namespace kestrova
