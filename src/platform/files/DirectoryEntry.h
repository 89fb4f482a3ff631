#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/FileStatus.h"

namespace kestrova {

// How a folder's contents are read.
struct DirectoryReadOptions {
  // Leave out every entry whose name begins with "." (Linux has no other notion of hidden files).
  bool skipHidden = true;
  // A folder whose name ends in one of these (compared without regard to ASCII case) is a package:
  // one document to its readers, reported as such and never descended into. Empty: no packages.
  std::vector<std::string> packageSuffixes;
};

// One entry of a folder, described without following a symbolic link.
struct DirectoryEntry {
  std::string name;
  std::optional<FileStatus> status;  // absent when statx failed; statusError then says why
  std::error_code statusError;
  bool isPackage = false;

  bool isDirectory() const { return status && status->type == FileType::directory; }
  bool isSymbolicLink() const { return status && status->type == FileType::symbolicLink; }
};

}  // namespace kestrova
