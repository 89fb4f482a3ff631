#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// What one revalidation of the two listeners found and did.
struct LanListenerRevalidation {
  bool httpListenerHealthy = false;                // answered the probe, before or after a restart
  bool httpListenerRebound = false;                // restarted successfully
  std::optional<bool> httpsListenerHealthy;        // none when there is no HTTPS listener configured
  bool httpsListenerRebound = false;
  std::vector<std::string> errors;                 // "http: ..." then "https: ..." for failed restarts

  bool operator==(const LanListenerRevalidation&) const = default;
};

}  // namespace kestrova
