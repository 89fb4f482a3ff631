/*
 * Builds the tray's folder rows from the agent's overview, from its status, or from the plain
 * folder list of the roots file, and words the line under each row. The three sources differ in
 * the flags they set, and subtitle() tests those flags in a fixed order, so a new source must set
 * them with that order in mind. The row builders work on their arguments alone.
 */
#include "agent/menubar/MenuBarRootRow.h"

#include <algorithm>
#include <filesystem>

#include "agent/menubar/MenuBarAgentState.h"
#include "agent/menubar/MenuBarDesktopText.h"
#include "agent/menubar/MenuBarText.h"

namespace kestrova {

namespace {

// The last component of `path` read as a folder ("/a/b/" names "b"); the whole path when there is none.
std::string folderDisplayName(const std::string& path) {
  // filename() is empty for a path ending in a slash, so trailing slashes go first; "/" is kept
  // and comes back whole.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = std::filesystem::path(trimmed).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

std::optional<std::string> MenuBarRootRow::subtitle() const {
  // Tested first because notServed() marks its rows accessible without counts: further down they
  // would get no subtitle.
  if (!served) return std::string(rawValue(MenuBarDesktopText::notBeingServed));
  if (!accessible) return formatted(MenuBarText::notAccessible);
  if (!countsReported) return std::nullopt;
  // Tests presence, not value, so a reported count of 0 is still shown as a count.
  if (itemCount) return counted(MenuBarText::itemCount, *itemCount);
  return formatted(MenuBarText::notScannedYet);
}

std::vector<MenuBarRootRow> MenuBarRootRows::rows(const std::optional<MenuBarAgentStatus>& status,
                                                  const std::optional<AgentLocalOverviewPayload>& overview) {
  std::vector<MenuBarRootRow> result;
  // An overview without roots gives an empty list; the status is not consulted then.
  if (overview) {
    for (const auto& root : overview->roots) {
      result.push_back({root.path, root.displayName, root.itemCount, root.accessActive, root.error, true});
    }
    return result;
  }
  if (!status || !status->rootAccess) return result;
  for (const auto& entry : *status->rootAccess) {
    if (entry.path.empty() || entry.path.front() != '/') continue;
    bool accessible = true;
    if (entry.error) {
      accessible = false;
    } else if (entry.securityScopedBookmarkProvided != false) {
      // An entry whose bookmark flag is false skips this and stays accessible, whatever its access
      // flag says.
      accessible = entry.securityScopedAccessActive != false;
    }
    result.push_back({entry.path, folderDisplayName(entry.path), std::nullopt, accessible, entry.error, false});
  }
  return result;
}

std::vector<MenuBarRootRow> MenuBarRootRows::notServed(const std::vector<std::string>& folders) {
  std::vector<MenuBarRootRow> result;
  for (const auto& folder : folders) {
    const bool listed = std::any_of(result.begin(), result.end(), [&](const MenuBarRootRow& row) { return row.path == folder; });
    if (listed) continue;
    result.push_back({folder, folderDisplayName(folder), std::nullopt, true, std::nullopt, false, false});
  }
  return result;
}

std::optional<std::int64_t> MenuBarRootRows::itemTotal(const AgentLocalOverviewPayload& overview) {
  std::optional<std::int64_t> total;
  for (const auto& root : overview.roots) {
    // Counts of none, 3 and 4 give 7; a lone 0 gives 0, not absent.
    if (root.itemCount) total = total.value_or(0) + *root.itemCount;
  }
  return total;
}

}  // namespace kestrova
