#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/menubar/MenuBarAgentStatus.h"
#include "agent/pairing/AgentLocalOverviewPayload.h"

namespace kestrova {

// One shared folder as the tray lists it, identified by its path.
struct MenuBarRootRow {
  std::string path;
  std::string displayName;
  std::optional<std::int64_t> itemCount;
  bool accessible = false;
  std::optional<std::string> error;  // the agent's text for the folder
  bool countsReported = false;       // from the overview, which reports counts
  bool served = true;                // false: read from the roots file while no agent serves it

  // "Not being served" for a folder no agent serves; "Not accessible"; nothing for an accessible
  // folder whose counts were not reported; "%@ items" with the count; else "Not scanned yet".
  std::optional<std::string> subtitle() const;

  friend bool operator==(const MenuBarRootRow&, const MenuBarRootRow&) = default;
};

struct MenuBarRootRows {
  // With an overview, its roots in order (counts reported), whatever the status says. Without
  // one, the status's rootAccess entries with absolute paths, without counts: an entry with an
  // error is not accessible; otherwise one with a bookmark is accessible unless its access is
  // reported inactive.
  static std::vector<MenuBarRootRow> rows(const std::optional<MenuBarAgentStatus>& status,
                                          const std::optional<AgentLocalOverviewPayload>& overview);

  // The folders of the roots file (standardized paths, in its order, each once), shown while no
  // agent answers: not served, accessible, without counts.
  static std::vector<MenuBarRootRow> notServed(const std::vector<std::string>& folders);

  // The items the overview counts below its folders, added up: the total that agrees with the
  // folder rows. Absent when no folder carries a count.
  static std::optional<std::int64_t> itemTotal(const AgentLocalOverviewPayload& overview);
};

}  // namespace kestrova
