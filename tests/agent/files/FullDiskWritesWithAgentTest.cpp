// A served folder on a disk that is full (a small tmpfs, mounted in a mount namespace of the test's
// own, in which the agent runs): a file-route write that does not fit is answered 507 Insufficient
// Storage, the phone's cue to make room, never 500 as a failure of the agent's; the file keeps its
// old bytes and nothing of the write is left behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ServedWritesWithAgent.h"
#include "support/PrivateMountNamespace.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace full_disk_writes_with_agent_test {

namespace fs = std::filesystem;
using filestest::outcomeOf;
using filestest::patternedBytes;

// A child process holding a mount namespace of its own, in which a tmpfs of `bytes` is mounted at
// `folder` (an empty folder of the test's disk), for as long as this lives. A program started by
// launcher() runs in that namespace; the test reaches the tmpfs through the child's root.
class SmallDiskNamespace {
 public:
  SmallDiskNamespace(const fs::path& folder, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the test's other threads did not come along.
      ::close(ready[0]);
      ::close(release[1]);  // its end of the test's: the test closing its own is then the end
      const char mounted =
          testing::enterPrivateMountNamespace() && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0
              ? 'y'
              : 'n';
      (void)::write(ready[1], &mounted, 1);
      char ignored = 0;
      (void)::read(release[0], &ignored, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char mounted = 'n';
    if (pid_ > 0 && ::read(ready[0], &mounted, 1) != 1) mounted = 'n';
    ::close(ready[0]);
    mounted_ = mounted == 'y';
  }
  ~SmallDiskNamespace() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  SmallDiskNamespace(const SmallDiskNamespace&) = delete;
  SmallDiskNamespace& operator=(const SmallDiskNamespace&) = delete;

  // False where this process may not mount (no namespaces here).
  bool mounted() const { return mounted_; }
  std::vector<std::string> launcher() const {
    return {"/usr/bin/nsenter", "--mount=/proc/" + std::to_string(pid_) + "/ns/mnt", "--"};
  }
  // `path` as the namespace sees it.
  fs::path inside(const fs::path& path) const {
    return fs::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool mounted_ = false;
};

class FullDiskWritesWithAgentTest : public filestest::ServedWritesWithAgent {
 protected:
  testing::TemporaryFolder disk_;
  testing::TemporaryFolder phoneFiles_;
};

TEST_F(FullDiskWritesWithAgentTest, AFileRouteWriteThatDoesNotFitAnswersInsufficientStorage) {
  const fs::path small = disk_.folder("Small");
  const SmallDiskNamespace space(small, 64 * 1024);
  if (!space.mounted()) GTEST_SKIP() << "no mounts of its own for a process here";
  const fs::path seen = space.inside(small);
  std::ofstream(seen / "target.bin", std::ios::binary) << "before";
  startAgent(small, space.launcher());
  ASSERT_FALSE(HasFatalFailure());
  const auto records = listedOnceIndexed({{"target.bin", {V3ItemKind::file, 6}}});
  ASSERT_TRUE(records.contains("target.bin"));
  const ItemID target = records.at("target.bin").itemID;

  const std::string tooBig = patternedBytes(256 * 1024, 3);
  const fs::path local = phoneFiles_.write("too-big.bin", tooBig);
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"a replace in one request", [&] { fileRoutes_->replaceFileContent(target, bytesOf(tooBig), std::nullopt); }},
      {"a replace uploaded in chunks",
       [&] { fileRoutes_->replaceFileContent(target, local, std::nullopt, 64 * 1024); }},
  };
  for (const auto& c : cases) {
    const auto outcome = outcomeOf(c.write);
    EXPECT_EQ(outcome.status, 507) << c.what << ": " << outcome.problem << "\n" << agent_->log();
    EXPECT_EQ(testing::readFile(seen / "target.bin"), "before") << c.what;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(seen)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"target.bin"}) << c.what << ": a temporary was left behind";
  }
}

}  // namespace full_disk_writes_with_agent_test
}  // namespace kestrova
