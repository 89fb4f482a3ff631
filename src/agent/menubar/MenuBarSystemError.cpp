#include "agent/menubar/MenuBarSystemError.h"

#include "agent/menubar/MenuBarText.h"

namespace kestrova {

MenuBarSystemError::MenuBarSystemError(Case errorCase, int exitStatus, std::string output, const std::string& message)
    : std::runtime_error(message), case_(errorCase), exitStatus_(exitStatus), output_(std::move(output)) {}

MenuBarSystemError MenuBarSystemError::systemctlFailed(int exitStatus, std::string output) {
  // systemctl's own words say what went wrong; only without them does the status stand in.
  const std::string message =
      output.empty() ? "systemctl ended with status " + std::to_string(exitStatus) + "." : output;
  return {Case::systemctlFailed, exitStatus, std::move(output), message};
}

MenuBarSystemError MenuBarSystemError::publicIPUnavailable() {
  return {Case::publicIPUnavailable, 0, {}, formatted(MenuBarText::unavailable)};
}

}  // namespace kestrova
