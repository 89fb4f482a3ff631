// Every walk of a served folder renews the mark of the call it runs under as it goes: run under a
// mark that has stood still past a patience, the walk leaves it answering again. Without that, a
// listing of a big folder, or one on a slow disk, would be taken for a call held by a hung disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/index/IndexDisk.h"
#include "platform/files/DirectoryListing.h"
#include "platform/files/RootDirectory.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedTemporaryName.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace served_disk_walks_progress_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than a walk of a handful of entries takes, even on a busy core.
constexpr auto patience = 1s;

TEST(ServedDiskWalksProgress, EachWalkRenewsTheMarkItRunsUnder) {
  testing::TemporaryFolder scratch;
  const fs::path served = scratch.folder("Served");
  scratch.write("Served/a.txt", "a");
  scratch.write("Served/Inner/b.txt", "b");
  const IndexRootContext context = IndexRootContext::make(served, 0);
  const auto root = RootDirectory::open(served);

  struct Walk {
    const char* name;
    std::function<void()> run;
  };
  const Walk walks[] = {
      {"the index's listing",
       [&] { EXPECT_EQ(IndexDisk::list(served.string(), context, IndexExclusions::standard()).entries.size(), 2u); }},
      {"a listing of an open folder",
       [&] {
         const FileDescriptor folder = DirectoryListing::openFolder(served);
         EXPECT_EQ(DirectoryListing::read(folder.get(), DirectoryReadOptions{}).size(), 2u);
       }},
      {"the sweep of temporaries",
       [&] { EXPECT_TRUE(ServedTemporaryName::sweep(*root, std::chrono::system_clock::now()).empty()); }},
  };
  for (const auto& walk : walks) {
    ServedDiskCalls calls;
    const ServedDiskCalls::Mark mark(calls, "served");
    ASSERT_TRUE(testing::eventually([&] { return !calls.answering("served", patience); }, 30s)) << walk.name;
    walk.run();
    EXPECT_TRUE(calls.answering("served", patience)) << walk.name << " left its mark standing still";
  }
}

}  // namespace served_disk_walks_progress_test
}  // namespace kestrova
