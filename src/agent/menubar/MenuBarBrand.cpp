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

std::string_view MenuBarBrand::iPhoneAppURL() { return menu_bar_build_values::iPhoneAppURL; }

}  // namespace kestrova
