#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova {

// The desktop's file manager over the session bus (org.freedesktop.FileManager1).
struct FileManagerBus {
  // Asks the file manager to open the parent folders of `items` with the items selected. False
  // when there is no session bus, no file manager on it, or the call fails; gives up after two
  // seconds. Always false in a build without sd-bus.
  static bool showItems(const std::vector<std::filesystem::path>& items);

  // "file://" and the absolute path, every byte other than unreserved characters and "/" as
  // "%XX" (upper-case hexadecimal).
  static std::string fileURI(const std::filesystem::path& absolutePath);
};

}  // namespace kestrova
