/*
 * Answers from values fixed at build time what the tray is called, which build it is and whether
 * it runs from its install folder. Name and build pass through the same acceptedValue() rule,
 * while the phone app's page is handed out as built.
 */
#include "agent/menubar/MenuBarBrand.h"

#include "agent/server/LanAPIAgentBuildPayload.h"
#include "generated/MenuBarBuildValues.h"

namespace kestrova {

std::string MenuBarBrand::nameFor(std::optional<std::string_view> displayName) {
  return LanAPIAgentBuildPayload::acceptedValue(displayName).value_or(std::string(fallbackName));
}

std::string MenuBarBrand::name() { return nameFor(std::string_view(menu_bar_build_values::displayName)); }

std::optional<std::string> MenuBarBrand::applicationBuild() {
  return LanAPIAgentBuildPayload::acceptedValue(std::string_view(menu_bar_build_values::applicationBuild));
}

bool MenuBarBrand::liesUnder(const std::filesystem::path& executable, const std::filesystem::path& prefix) {
  const auto folder = prefix.lexically_normal();
  const auto file = executable.lexically_normal();
  if (!folder.is_absolute() || !file.is_absolute()) return false;
  auto fileParts = file.begin();
  // Whole components are compared, not characters: "/opt/app" holds "/opt/app/bin/tray" but not
  // "/opt/app2/tray".
  for (const auto& part : folder) {
    if (part.empty()) continue;  // the empty last component of a prefix written with a trailing "/"
    if (fileParts == file.end() || *fileParts != part) return false;
    ++fileParts;
  }
  // Something must remain after the prefix, so the path "/opt/app" does not lie under "/opt/app".
  return fileParts != file.end();
}

bool MenuBarBrand::runsFromInstallPrefix() {
  std::error_code failure;
  // With the error code, an unreadable link gives false instead of an exception.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", failure);
  return !failure && liesUnder(executable, menu_bar_build_values::installPrefix);
}

std::string_view MenuBarBrand::iPhoneAppURL() { return menu_bar_build_values::iPhoneAppURL; }

}  // namespace kestrova
