// A folder of a served root that a full scan cannot list in full (here readable but not searchable:
// the names come, each entry's status fails with EACCES, as a disk reporting errors fails) says
// nothing of what it holds: the scan keeps what the last scan found below it, under the same IDs,
// rather than a snapshot in which those files are gone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <unordered_map>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"

namespace kestrova {
namespace provider_snapshot_scan_folder_not_read_test {

using namespace snapshot_test;
namespace fs = std::filesystem;

ProviderSnapshotScanSession session(std::optional<ProviderSnapshot> previous) {
  return ProviderSnapshotScanSession(
      ProviderScanFileSystem{{}, [](std::uint64_t) { return std::optional<std::string>("VOLUME-1"); }},
      ProviderSnapshotExportOptions(false), "/nonexistent/contents", at(1714558830), std::move(previous), {});
}

// "path id" per item below the roots, one a line, in path order.
std::string pathsAndIDs(const ProviderSnapshot& snapshot) {
  std::unordered_map<ItemID, const ProviderItemSnapshot*> byID;
  for (const auto& item : snapshot.items) byID[item.itemID] = &item;
  std::set<std::string> lines;
  for (const auto& item : snapshot.items) {
    if (!item.parentID) continue;
    std::string path = item.name;
    for (auto parent = item.parentID; parent && byID.contains(*parent) && byID[*parent]->parentID;
         parent = byID[*parent]->parentID) {
      path = byID[*parent]->name + "/" + path;
    }
    lines.insert(path + " " + item.itemID.rawValue());
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(ProviderSnapshotFullScan, KeepsWhatAFolderItCannotListHeld) {
  TemporaryFolder temp;
  const fs::path served = temp / "served";
  writeFile(served / "top.txt", "t");
  writeFile(served / "a" / "x.txt", "x");
  writeFile(served / "a" / "inner" / "y.txt", "y");
  writeFile(served / "b" / "z.txt", "z");
  ::chmod(temp.path().c_str(), 0755);
  const ProviderSnapshot before = session(std::nullopt).fullScan({served});
  const std::string expected = pathsAndIDs(before);
  ASSERT_NE(expected.find("a/inner/y.txt"), std::string::npos) << expected;

  // Made meanwhile in the folder that cannot be listed: unknown, so not in the snapshot yet.
  writeFile(served / "a" / "new.txt", "n");
  ::chmod((served / "a").c_str(), 0744);  // others may list it but reach nothing inside
  const auto answer = runWithoutPrivileges([&] { return pathsAndIDs(session(before).fullScan({served})); });
  ::chmod((served / "a").c_str(), 0755);
  if (!answer) GTEST_SKIP() << "cannot drop root privileges here, so every folder stays readable";
  EXPECT_EQ(*answer, expected);
}

}  // namespace provider_snapshot_scan_folder_not_read_test
}  // namespace kestrova
