#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// The menu-bar role's choices for the first-run setup; AgentSetup::arguments turns them into the
// agent's command line.
struct AgentSetupOptions {
  // The environment variable that names the relay service the setup enrols with.
  static constexpr const char* relayBaseURLVariable = "KESTROVA_RELAY_BASE_URL";

  // The name earlier setups carried as the relay's default: a reserved name at which no relay
  // answers. Where it is found (options, a stored run configuration) it means "no relay".
  static constexpr const char* placeholderRelayBaseURL = "https://relay.kestrova.example/";

  // The relay the menu-bar role and a first run from the command line put into `relayBaseURL`:
  // usableRelayBaseURL() of $KESTROVA_RELAY_BASE_URL. There is no built-in relay service, so
  // without the variable there is no relay and nothing is contacted for one.
  static std::optional<std::string> defaultRelayBaseURL();

  // `text` as a relay to enrol with, or none: for an absent or blank text, the placeholder (any
  // letter case of its host, any path), a text that is no absolute URL, and an http URL to a
  // host that is not loopback (the enrolment token would cross the network in clear).
  static std::optional<std::string> usableRelayBaseURL(const std::optional<std::string>& text);

  // True when `url` names the placeholder's host.
  static bool isPlaceholderRelay(std::string_view url);

  std::int64_t httpPort = 0;
  std::int64_t httpsPort = 0;
  bool upnp = false;
  bool preventIdleSleep = false;
  std::optional<std::int64_t> maxDepth;
  std::vector<std::string> publicEndpoints;  // absolute URLs
  std::optional<std::string> relayBaseURL;   // absent: no relay; the placeholder counts as absent

  friend bool operator==(const AgentSetupOptions&, const AgentSetupOptions&) = default;
};

}  // namespace kestrova
