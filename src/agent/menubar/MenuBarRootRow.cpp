#include "agent/menubar/MenuBarRootRow.h"

#include <filesystem>

#include "agent/menubar/MenuBarAgentState.h"
#include "agent/menubar/MenuBarText.h"

namespace kestrova {

namespace {

// The last component of `path` read as a folder ("/a/b/" names "b"); the whole path when there is none.
std::string folderDisplayName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = std::filesystem::path(trimmed).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

std::optional<std::string> MenuBarRootRow::subtitle() const {
  if (!accessible) return formatted(MenuBarText::notAccessible);
  if (!countsReported) return std::nullopt;
  if (itemCount) return counted(MenuBarText::itemCount, *itemCount);
  return formatted(MenuBarText::notScannedYet);
}

std::vector<MenuBarRootRow> MenuBarRootRows::rows(const std::optional<MenuBarAgentStatus>& status,
                                                  const std::optional<AgentLocalOverviewPayload>& overview) {
  std::vector<MenuBarRootRow> result;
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
      accessible = entry.securityScopedAccessActive != false;
    }
    result.push_back({entry.path, folderDisplayName(entry.path), std::nullopt, accessible, entry.error, false});
  }
  return result;
}

}  // namespace kestrova
