/*
 * Picks the role from the arguments first, and looks at the bundle's folder name only when no
 * argument settles it.
 */
#include "agent/runtime/MenuBarLaunch.h"

#include <algorithm>
#include <filesystem>

namespace kestrova {

bool MenuBarLaunch::shouldRunMenuBar(const std::vector<std::string>& arguments, std::string_view bundlePath) {
  if (std::find(arguments.begin(), arguments.end(), "--menu-bar") != arguments.end()) return true;
  if (std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return argument.rfind("--", 0) == 0;
      })) {
    return false;
  }
  std::string_view trimmed = bundlePath;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::filesystem::path(trimmed).filename().extension() == ".app";
}

}  // namespace kestrova
