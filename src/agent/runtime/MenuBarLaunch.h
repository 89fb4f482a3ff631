#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// The choice between the two roles of the one executable.
class MenuBarLaunch {
 public:
  // True for the menu-bar role: an argument "--menu-bar" anywhere wins; otherwise any argument
  // beginning with "--" means the agent role; otherwise the menu-bar role exactly when
  // `bundlePath` (the folder that holds the executable's bundle, empty for none) has the
  // extension "app", compared case-sensitively.
  static bool shouldRunMenuBar(const std::vector<std::string>& arguments, std::string_view bundlePath);
};

}  // namespace kestrova
