#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The name the tray presents itself under, its own build, and where the phone app is found: set
// when the program is built (CMake cache variables KESTROVA_DISPLAY_NAME,
// KESTROVA_APPLICATION_BUILD and KESTROVA_IPHONE_APP_URL).
struct MenuBarBrand {
  static constexpr std::string_view fallbackName = "Darrowin";

  // The built display name: "Kestrova" unless the build names another.
  static std::string name();
  // The built application build, by the same rule as the agent's build values: trimmed of white
  // space and line ends, absent when that leaves nothing or it begins with "$(".
  static std::optional<std::string> applicationBuild();
  // The web page of the phone app in its store, as built.
  static std::string_view iPhoneAppURL();

  // This executable lies under the install prefix it was built for: a packaged installation.
  static bool runsFromInstallPrefix();
  // `executable` lies inside the folder `prefix` (both absolute, compared by path components).
  static bool liesUnder(const std::filesystem::path& executable, const std::filesystem::path& prefix);

  // The rule of name() for a given display name: its accepted value (as applicationBuild's rule),
  // else "Darrowin".
  static std::string nameFor(std::optional<std::string_view> displayName);
};

}  // namespace kestrova
