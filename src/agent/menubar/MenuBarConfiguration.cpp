/*
 * Works out where the tray reaches its agent from an environment map and a home folder. live()
 * feeds the process's own environment to fromEnvironment(), which settles the folders first,
 * because the stored port is read from the support folder. The port is then layered: default,
 * stored value, variable, where an unusable layer leaves the one before it in place.
 */
#include "agent/menubar/MenuBarConfiguration.h"

#include <algorithm>
#include <charconv>

#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentSetupPaths.h"

extern char** environ;

namespace kestrova {

namespace {

// A variable set to nothing comes back as an empty string, not as absent. The callers rely on the
// difference: an empty folder override counts, an empty port or label does not.
std::optional<std::string> value(const MenuBarConfiguration::Environment& environment, std::string_view name) {
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

std::optional<std::int64_t> portInRange(std::string_view text) {
  const auto number = MenuBarConfiguration::parseDecimal(text);
  if (number && *number >= 1 && *number <= 65535) return number;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> MenuBarConfiguration::storedAgentPort(const std::filesystem::path& runConfigFile) {
  std::vector<std::string> arguments;
  try {
    const AgentRunConfig config = AgentRunConfig::read(runConfigFile);
    if (config.version > AgentRunConfig::kCurrentVersion) return std::nullopt;
    arguments = config.arguments;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Searching backwards finds the last option. In reverse order the element before it is its
  // value: for "--lan-api-port 1000 --lan-api-port 2000" std::prev(option) is "2000". If the
  // option is the final argument it equals rbegin(), and stepping back from there would leave the
  // range.
  const auto option = std::find(arguments.rbegin(), arguments.rend(), "--lan-api-port");
  // No option (never so in a configuration the setup wrote), or one without a value, which the
  // agent refuses.
  if (option == arguments.rend() || option == arguments.rbegin()) return std::nullopt;
  return portInRange(*std::prev(option));
}

std::optional<std::int64_t> MenuBarConfiguration::parseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // Removes one sign only: "+-5" leaves "-5", which the digit check rejects. A plus must go for
  // good, since std::from_chars does not accept it.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char character : digits) {
    if (character < '0' || character > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value still fits.
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), number);
  // The text is known to be digits by now, so a failure here means a value outside 64 bits.
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return number;
}

MenuBarConfiguration MenuBarConfiguration::fromEnvironment(const Environment& environment,
                                                           const std::string& homeDirectory) {
  const AgentSetupPaths setup =
      AgentSetupPaths::make(homeDirectory, value(environment, "XDG_DATA_HOME"), value(environment, "XDG_STATE_HOME"));
  const auto supportOverride = value(environment, "KESTROVA_MENU_BAR_SUPPORT_DIR");
  const std::filesystem::path support = supportOverride ? std::filesystem::path(*supportOverride) : setup.support;
  const auto stateOverride = value(environment, "KESTROVA_MENU_BAR_STATE_DIR");
  // With only the support folder overridden to "/tmp/a", the tokens are "/tmp/a/lan-api-token" and
  // "/tmp/a/Agent/local-ui-token".
  const std::filesystem::path state = stateOverride ? std::filesystem::path(*stateOverride) : support / "Agent";

  MenuBarConfiguration configuration;
  configuration.lanTokenFile = support / "lan-api-token";
  configuration.localTokenFile = state / "local-ui-token";
  configuration.rootsFile = support / "roots.json";
  configuration.logDirectory = setup.logs;

  if (const auto stored = storedAgentPort(support / "agent-config.json")) configuration.agentHTTPPort = *stored;
  if (const auto port = value(environment, "KESTROVA_MENU_BAR_PORT"); port && !port->empty()) {
    // "70000" or "abc" changes nothing: the stored or default port stays.
    if (const auto number = portInRange(*port)) configuration.agentHTTPPort = *number;
  }
  if (const auto label = value(environment, "KESTROVA_MENU_BAR_AGENT_LABEL"); label && !label->empty()) {
    configuration.launchAgentLabel = *label;
  }
  return configuration;
}

MenuBarConfiguration::Environment MenuBarConfiguration::processEnvironment() {
  Environment environment;
  // Copies the entries, so the map does not depend on later changes to the environment. No other
  // thread may change the environment during the walk.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Split at the first "=", so "A=b=c" gives A the value "b=c". For a repeated name emplace
    // keeps the first entry.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

MenuBarConfiguration MenuBarConfiguration::live() {
  return fromEnvironment(processEnvironment(), AgentSetupPaths::userHomeDirectory());
}

}  // namespace kestrova
