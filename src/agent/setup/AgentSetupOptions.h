#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// The menu-bar role's choices for the first-run setup; AgentSetup::arguments turns them into the
// agent's command line.
struct AgentSetupOptions {
  // The relay service the menu-bar role enrols with unless told otherwise. A reserved name: a
  // deployment sets its own relay, and nothing is contacted before it does.
  static constexpr const char* defaultRelayBaseURL = "https://relay.kestrova.example/";

  std::int64_t httpPort = 0;
  std::int64_t httpsPort = 0;
  bool upnp = false;
  bool preventIdleSleep = false;
  std::optional<std::int64_t> maxDepth;
  std::vector<std::string> publicEndpoints;  // absolute URLs
  std::optional<std::string> relayBaseURL;   // absent: no relay

  friend bool operator==(const AgentSetupOptions&, const AgentSetupOptions&) = default;
};

}  // namespace kestrova
