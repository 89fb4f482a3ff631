/*
 * Finds a file system's UUID by comparing device numbers with the block devices that a folder of
 * links points at. The number is first looked up directly; if no link matches, the mount table
 * supplies a source path, whose own device number is looked up the same way. Failures along the
 * way end as an empty result rather than an exception for a missing folder or device node.
 */
#include "platform/files/VolumeUUID.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace kestrova {
namespace {

// Runs of blanks yield no empty columns. The views point into `line`, so its text must outlive
// them.
std::vector<std::string_view> columnsOf(std::string_view line) {
  std::vector<std::string_view> columns;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t blank = line.find(' ', at);
    const std::size_t end = blank == std::string_view::npos ? line.size() : blank;
    if (end > at) columns.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return columns;
}

// The mount table writes a blank, tab, line feed or backslash inside a column as "\" and three
// octal digits.
std::string unescaped(std::string_view column) {
  std::string text;
  for (std::size_t at = 0; at < column.size(); ++at) {
    // At the last character `at + 1` equals the size, which substr accepts, giving an empty view
    // and so no escape. For "\040" the sum is 0*64 + 4*8 + 0 = 32, a blank.
    const std::string_view digits = column.substr(at + 1, 3);
    const bool escape =
        column[at] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos;
    if (escape) {
      text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      at += 3;
    } else {
      text += column[at];
    }
  }
  return text;
}

std::optional<std::uint64_t> blockDeviceAt(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a UUID link yields the device it points at; st_rdev is that device's
  // own number, not that of the file system holding the node.
  if (::stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
  return info.st_rdev;
}

}  // namespace

std::optional<std::string> VolumeUUID::linkNaming(std::uint64_t blockDevice, const std::filesystem::path& uuidFolder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(uuidFolder, error), end; !error && it != end; it.increment(error)) {
    if (blockDeviceAt(it->path()) == blockDevice) return it->path().filename().string();
  }
  return std::nullopt;
}

std::optional<std::string> VolumeUUID::mountSource(std::uint64_t device, std::string_view mountTable) {
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::size_t at = 0;
  while (at < mountTable.size()) {
    std::size_t end = mountTable.find('\n', at);
    if (end == std::string_view::npos) end = mountTable.size();
    const auto columns = columnsOf(mountTable.substr(at, end - at));
    at = end + 1;
    // mount id, parent id, major:minor, root, mount point, options, optional fields, "-", type, source, ...
    if (columns.size() < 3 || columns[2] != wanted) continue;
    // The optional fields vary in number, so the "-" is searched for from column 6 on. In "36 35
    // 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" it is column 7, and the source is column 9.
    for (std::size_t index = 6; index + 2 < columns.size(); ++index) {
      if (columns[index] == "-") return unescaped(columns[index + 2]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> VolumeUUID::forDevice(std::uint64_t device, const std::filesystem::path& uuidFolder,
                                                 std::string_view mountTable) {
  if (auto name = linkNaming(device, uuidFolder)) return name;
  const auto source = mountSource(device, mountTable);
  if (!source || !source->starts_with("/dev/")) return std::nullopt;
  const auto blockDevice = blockDeviceAt(*source);
  // An equal number has already been looked up above without a match.
  if (!blockDevice || *blockDevice == device) return std::nullopt;
  return linkNaming(*blockDevice, uuidFolder);
}

std::optional<std::string> VolumeUUID::forDevice(std::uint64_t device) {
  // If the table cannot be opened its text stays empty, and only the direct lookup can succeed.
  std::ifstream file{std::string(mountTableFile)};
  std::ostringstream table;
  table << file.rdbuf();
  return forDevice(device, std::filesystem::path(byUUIDFolder), table.str());
}

}  // namespace kestrova
