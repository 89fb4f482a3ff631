#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/events/FileEventError.h"
#include "platform/events/FileEventStream.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/process/AllocatorTuning.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "support/WithoutFileSystemPrivileges.h"

namespace kestrova {
namespace file_event_stream_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shared temporary folder in the string form the stream reports paths in. touch() writes no
// more than a plain create and close, so the events stay the ones each test expects.
class Tree {
 public:
  const std::string& root() const { return root_; }
  std::string operator/(const std::string& relative) const { return root_ + "/" + relative; }
  std::string touch(const std::string& relative) const {
    const std::string path = *this / relative;
    std::ofstream(path) << "x";
    return path;
  }
  std::string folder(const std::string& relative) const {
    const std::string path = *this / relative;
    fs::create_directories(path);
    return path;
  }

 private:
  testing::TemporaryFolder folder_;
  std::string root_ = folder_.path().string();
};

// Collects what the stream delivers; waits with a deadline, never a fixed sleep.
class Collector {
 public:
  FileEventStream::Callback callback() {
    return [this](const std::vector<FileEvent>& batch) {
      std::lock_guard guard(lock_);
      batches_.push_back(batch);
      changed_.notify_all();
    };
  }

  // True once an event for `path` carrying all of `flags` has arrived.
  bool waitFor(const std::string& path, std::uint32_t flags, std::chrono::milliseconds deadline = 5s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, deadline, [&] { return findLocked(path, flags); });
  }

  bool seen(const std::string& path, std::uint32_t flags = 0) {
    std::lock_guard guard(lock_);
    return findLocked(path, flags);
  }

  std::vector<std::vector<FileEvent>> batches() {
    std::lock_guard guard(lock_);
    return batches_;
  }

 private:
  bool findLocked(const std::string& path, std::uint32_t flags) const {
    for (const auto& batch : batches_) {
      for (const auto& event : batch) {
        if (event.path == path && (event.flags & flags) == flags) return true;
      }
    }
    return false;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<FileEvent>> batches_;
};

using namespace fileEventFlags;

TEST(FileEventStream, ReportsChangesAnywhereInTheTreeWithTheirKind) {
  Tree tree;
  tree.folder("a/b");
  Collector collector;
  FileEventStream stream({tree.root()}, 0us, collector.callback());
  stream.start();
  EXPECT_EQ(stream.watchedFolderCount(), 3u);

  const std::string file = tree.touch("a/b/note.txt");
  EXPECT_TRUE(collector.waitFor(file, itemCreated));
  EXPECT_TRUE(collector.waitFor(file, itemModified));
  ::chmod(file.c_str(), 0640);
  EXPECT_TRUE(collector.waitFor(file, itemAttributesChanged));
  fs::rename(file, tree / "a/note.txt");
  EXPECT_TRUE(collector.waitFor(file, itemRenamed));
  EXPECT_TRUE(collector.waitFor(tree / "a/note.txt", itemRenamed));
  fs::remove(tree / "a/note.txt");
  EXPECT_TRUE(collector.waitFor(tree / "a/note.txt", itemRemoved));
  fs::remove(tree / "a/b");
  EXPECT_TRUE(collector.waitFor(tree / "a/b", itemRemoved | itemIsFolder));
}

TEST(FileEventStream, ANewFolderIsWatchedAndWhatAppearedBeforeItsWatchIsReported) {
  Tree tree;
  Collector collector;
  FileEventStream stream({tree.root()}, 0us, collector.callback());
  stream.start();

  // Made in one go, faster than the stream can add the watch for "new".
  tree.folder("new/deeper/deepest");
  tree.touch("new/deeper/early.txt");
  EXPECT_TRUE(collector.waitFor(tree / "new", itemCreated | itemIsFolder));
  EXPECT_TRUE(collector.waitFor(tree / "new/deeper/early.txt", itemCreated));
  EXPECT_TRUE(collector.waitFor(tree / "new/deeper/deepest", itemCreated | itemIsFolder));

  const std::string late = tree.touch("new/deeper/deepest/late.txt");
  EXPECT_TRUE(collector.waitFor(late, itemCreated));
}

TEST(FileEventStream, FoldersMovedWithinTheTreeReportUnderTheirNewPathAndMovedOutNotAtAll) {
  Tree tree;
  tree.folder("from/inner");
  tree.folder("to");
  Tree outside;
  Collector collector;
  FileEventStream stream({tree.root()}, 0us, collector.callback());
  stream.start();
  EXPECT_EQ(stream.watchedFolderCount(), 4u);

  fs::rename(tree / "from", tree / "to/from");
  EXPECT_TRUE(collector.waitFor(tree / "to/from", itemRenamed | itemIsFolder));
  const std::string moved = tree.touch("to/from/inner/after-move.txt");
  EXPECT_TRUE(collector.waitFor(moved, itemCreated));
  EXPECT_FALSE(collector.seen(tree / "from/inner/after-move.txt"));

  fs::rename(tree / "to/from", outside / "gone");
  EXPECT_TRUE(collector.waitFor(tree / "to/from", itemRenamed | itemIsFolder));
  stream.flush();
  EXPECT_EQ(stream.watchedFolderCount(), 2u);  // the root and "to"
  outside.touch("gone/inner/unseen.txt");
  tree.touch("to/marker.txt");
  EXPECT_TRUE(collector.waitFor(tree / "to/marker.txt", itemCreated));
  EXPECT_FALSE(collector.seen(tree / "to/from/inner/unseen.txt"));
}

// A folder moved into a folder made a moment before, while the stream had not yet read the new
// folder's event and so had no watch on it: the kernel reports the move away only. The stream
// finds the folder again when it watches the new one, and reports it as renamed there, once.
TEST(FileEventStream, AFolderMovedIntoAFolderNotWatchedYetIsReportedAsRenamed) {
  Tree tree;
  tree.folder("alpha/inner");
  Collector collector;
  std::promise<void> entered;
  std::promise<void> released;
  const std::shared_future<void> release = released.get_future().share();
  const auto collect = collector.callback();
  bool first = true;
  // The first delivery holds the stream's thread, so nothing is read while the test moves the folder.
  FileEventStream stream({tree.root()}, 0us, [&, release](const std::vector<FileEvent>& batch) {
    if (std::exchange(first, false)) {
      entered.set_value();
      release.wait();
    }
    collect(batch);
  });
  stream.start();

  tree.touch("first.txt");
  EXPECT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  tree.folder("fresh");
  fs::rename(tree / "alpha", tree / "fresh/alpha");
  released.set_value();

  EXPECT_TRUE(collector.waitFor(tree / "fresh/alpha", itemRenamed | itemIsFolder));
  const std::string after = tree.touch("fresh/alpha/inner/after.txt");
  EXPECT_TRUE(collector.waitFor(after, itemCreated));
  int renamedReports = 0;
  for (const auto& batch : collector.batches()) {
    for (const auto& event : batch) {
      if (event.flags & itemRenamed && event.path.starts_with(tree / "fresh/alpha")) ++renamedReports;
    }
  }
  EXPECT_EQ(renamedReports, 1) << "the folders below a moved folder moved with it";
}

// Events are read after the changes they tell of, and a read may tell of a folder leaving a name
// that by then holds another folder. Here "alpha" becomes "photos", leaves that name for "beta",
// and its new subfolder takes the name "photos" in its place, all before one read: the folder
// found at "photos" keeps its watch.
TEST(FileEventStream, AFolderThatTookTheNameOfOneMovedAwayKeepsItsWatch) {
  Tree tree;
  tree.folder("alpha");
  Collector collector;
  std::promise<void> entered;
  std::promise<void> released;
  const std::shared_future<void> release = released.get_future().share();
  const auto collect = collector.callback();
  bool first = true;
  FileEventStream stream({tree.root()}, 0us, [&, release](const std::vector<FileEvent>& batch) {
    if (std::exchange(first, false)) {
      entered.set_value();
      release.wait();
    }
    collect(batch);
  });
  stream.start();

  tree.touch("first.txt");
  EXPECT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  tree.folder("alpha/inner");
  fs::rename(tree / "alpha", tree / "photos");
  fs::rename(tree / "photos", tree / "beta");
  fs::rename(tree / "beta/inner", tree / "photos");
  released.set_value();
  stream.flush();

  const std::string inside = tree.touch("photos/after.txt");
  const std::string besideIt = tree.touch("beta/after.txt");
  EXPECT_TRUE(collector.waitFor(inside, itemCreated));
  EXPECT_TRUE(collector.waitFor(besideIt, itemCreated));
  EXPECT_EQ(stream.watchedFolderCount(), 3u);
}

// A folder whose watch was refused because it, or a folder above it, could not be read when the
// stream came to it: once a chmod makes it readable again, it is watched and what it holds is
// reported, so later changes inside it are seen. The stream runs without the power to read past
// permissions, as a user's agent does; the refusals are set up while its reader is held, so the
// stream meets them before the folders are readable again.
TEST(FileEventStream, AFolderRefusedForWantOfPermissionIsWatchedOnceReadableAgain) {
  struct Case {
    const char* name;
    const char* before;  // a folder there before the stream starts
    const char* made;    // made while the reader is held ("/deeper" is made below it)
    const char* locked;  // made unreadable (mode 000) while the reader is held, or before the start
    bool lockedAtStart;
  };
  const Case cases[] = {
      {"TheFolderItself", "", "new", "new", false},
      {"ItsParent", "sub", "sub/new", "sub", false},
      {"AFolderAboveItsParent", "a/b", "a/b/new", "a", false},
      {"UnreadableWhenTheStreamStarted", "locked/new", "locked/new", "locked", true},
  };
  {
    Tree probe;
    ::chmod(probe.root().c_str(), 0755);
    ::chmod(probe.folder("locked").c_str(), 0);
    const bool refused = testing::withoutFileSystemPrivileges([&] {
      DIR* opened = ::opendir((probe / "locked").c_str());
      if (opened != nullptr) ::closedir(opened);
      return opened == nullptr;
    });
    if (!refused) GTEST_SKIP() << "a thread of this process reads folders whatever their permissions";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    ::chmod(tree.root().c_str(), 0755);
    if (*c.before != 0) tree.folder(c.before);
    if (c.lockedAtStart) {
      tree.folder(std::string(c.made) + "/deeper");
      ::chmod((tree / c.locked).c_str(), 0);
    }

    Collector collector;
    std::promise<void> entered;
    std::promise<void> released;
    const std::shared_future<void> release = released.get_future().share();
    const auto collect = collector.callback();
    bool first = true;
    // Threads the stream starts keep the identity of the thread that started it.
    auto stream = testing::withoutFileSystemPrivileges([&] {
      auto started = std::make_unique<FileEventStream>(
          std::vector<std::string>{tree.root()}, 0us, [&, release](const std::vector<FileEvent>& batch) {
            if (std::exchange(first, false)) {
              entered.set_value();
              release.wait();
            }
            collect(batch);
          });
      started->start();
      return started;
    });
    tree.touch("first.txt");
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
    if (!c.lockedAtStart) {
      tree.folder(std::string(c.made) + "/deeper");
      ::chmod((tree / c.locked).c_str(), 0);
    }
    released.set_value();
    stream->flush();  // the stream has met the refusal

    ::chmod((tree / c.locked).c_str(), 0755);
    const std::string deeper = tree / (std::string(c.made) + "/deeper");
    EXPECT_TRUE(collector.waitFor(deeper, itemCreated | itemIsFolder, 60s));
    const std::string late = tree.touch(std::string(c.made) + "/deeper/late.txt");
    EXPECT_TRUE(collector.waitFor(late, itemCreated, 60s));
    const std::string beside = tree.touch(std::string(c.made) + "/beside.txt");
    EXPECT_TRUE(collector.waitFor(beside, itemCreated, 60s));
  }
}

TEST(FileEventStream, ARemovedRootIsReportedAsARootChange) {
  Tree tree;
  const std::string root = tree.folder("served");
  tree.folder("served/child");
  Collector collector;
  FileEventStream stream({root}, 0us, collector.callback());
  stream.start();

  fs::remove_all(root);
  EXPECT_TRUE(collector.waitFor(root, rootChanged));
  EXPECT_TRUE(collector.seen(root + "/child", itemRemoved | itemIsFolder));
}

// Two roots where the second is a symbolic link to a folder inside the first: "served" and
// "link" -> "served/sub". inotify gives the folder one watch whichever path asked for it.
struct TwoPaths {
  Tree tree;
  std::string served = tree.folder("served");
  std::string link = tree / "link";
  TwoPaths() {
    tree.folder("served/sub/deep");
    fs::create_directory_symlink(tree / "served/sub", link);
  }
};

TEST(FileEventStream, AFolderReachedByTwoPathsReportsEachChangeUnderBoth) {
  for (const bool linkFirst : {false, true}) {
    SCOPED_TRACE(linkFirst ? "the link's root walked first" : "the link's root walked last");
    TwoPaths paths;
    const auto& tree = paths.tree;
    Collector collector;
    FileEventStream stream(linkFirst ? std::vector{paths.link, paths.served} : std::vector{paths.served, paths.link},
                           0us, collector.callback());
    stream.start();
    EXPECT_EQ(stream.watchedFolderCount(), 3u);  // "served", "sub" and "deep", each once

    tree.touch("served/sub/disk.txt");
    EXPECT_TRUE(collector.waitFor(tree / "served/sub/disk.txt", itemCreated));
    EXPECT_TRUE(collector.waitFor(tree / "link/disk.txt", itemCreated));
    tree.touch("link/deep/through-link.txt");
    EXPECT_TRUE(collector.waitFor(tree / "served/sub/deep/through-link.txt", itemCreated));
    EXPECT_TRUE(collector.waitFor(tree / "link/deep/through-link.txt", itemCreated));

    // A folder made there is watched under both paths.
    tree.folder("link/made");
    EXPECT_TRUE(collector.waitFor(tree / "served/sub/made", itemCreated | itemIsFolder));
    EXPECT_TRUE(collector.waitFor(tree / "link/made", itemCreated | itemIsFolder));
    tree.touch("served/sub/made/inside.txt");
    EXPECT_TRUE(collector.waitFor(tree / "served/sub/made/inside.txt", itemCreated));
    EXPECT_TRUE(collector.waitFor(tree / "link/made/inside.txt", itemCreated));

    // Moved within the shared folder: both paths follow it.
    fs::rename(tree / "served/sub/deep", tree / "served/sub/moved");
    tree.touch("served/sub/moved/after.txt");
    EXPECT_TRUE(collector.waitFor(tree / "served/sub/moved/after.txt", itemCreated));
    EXPECT_TRUE(collector.waitFor(tree / "link/moved/after.txt", itemCreated));

    // Moved out of the link's reach but not out of "served": reported under "served" alone.
    fs::rename(tree / "served/sub/moved", tree / "served/out");
    EXPECT_TRUE(collector.waitFor(tree / "link/moved", itemRenamed | itemIsFolder));
    tree.touch("served/out/later.txt");
    EXPECT_TRUE(collector.waitFor(tree / "served/out/later.txt", itemCreated));
    EXPECT_FALSE(collector.seen(tree / "link/moved/later.txt"));
    EXPECT_FALSE(collector.seen(tree / "served/sub/moved/later.txt"));

    // Moved out of both trees: its watch goes.
    Tree outside;
    fs::rename(tree / "served/sub/made", outside / "made");
    EXPECT_TRUE(collector.waitFor(tree / "link/made", itemRenamed | itemIsFolder));
    stream.flush();
    EXPECT_EQ(stream.watchedFolderCount(), 3u);  // "served", "sub" and "out"
    outside.touch("made/unseen.txt");
    tree.touch("link/marker.txt");
    EXPECT_TRUE(collector.waitFor(tree / "served/sub/marker.txt", itemCreated));
    for (const std::string& gone : {tree / "served/sub/made/unseen.txt", tree / "link/made/unseen.txt"}) {
      EXPECT_FALSE(collector.seen(gone)) << gone;
    }
  }
}

// The shared folder moved within "served" leaves the link dangling: the link's root is reported
// changed, and the folder goes on being reported under its new path in "served", not the link's.
TEST(FileEventStream, AFolderThatLeavesOneOfItsPathsIsReportedUnderTheOther) {
  TwoPaths paths;
  const auto& tree = paths.tree;
  Collector collector;
  FileEventStream stream({paths.served, paths.link}, 0us, collector.callback());
  stream.start();

  fs::rename(tree / "served/sub", tree / "served/renamed");
  EXPECT_TRUE(collector.waitFor(paths.link, rootChanged));
  tree.touch("served/renamed/after.txt");
  tree.touch("served/renamed/deep/deeper.txt");
  EXPECT_TRUE(collector.waitFor(tree / "served/renamed/after.txt", itemCreated));
  EXPECT_TRUE(collector.waitFor(tree / "served/renamed/deep/deeper.txt", itemCreated));
  for (const auto& batch : collector.batches()) {
    for (const auto& event : batch) {
      EXPECT_FALSE(event.path.starts_with(paths.link + "/")) << event.path;
      if (event.flags & rootChanged) {
        EXPECT_EQ(event.path, paths.link);
      }
    }
  }
}

TEST(FileEventStream, BatchesByLatencyAndFlushDeliversAtOnce) {
  Tree tree;
  Collector collector;
  FileEventStream stream({tree.root()}, 10s, collector.callback());
  stream.start();

  const std::string first = tree.touch("one");
  const std::string second = tree.touch("two");
  stream.flush();
  const auto batches = collector.batches();
  ASSERT_EQ(batches.size(), 1u);  // held back by the latency until the flush
  const auto& batch = batches.front();
  const auto firstAt = std::find_if(batch.begin(), batch.end(), [&](const FileEvent& e) { return e.path == first; });
  const auto secondAt = std::find_if(batch.begin(), batch.end(), [&](const FileEvent& e) { return e.path == second; });
  ASSERT_NE(firstAt, batch.end());
  ASSERT_NE(secondAt, batch.end());
  EXPECT_LT(firstAt, secondAt);  // delivery order is the order of the changes

  stream.flush();  // nothing new: no empty batch
  EXPECT_EQ(collector.batches().size(), 1u);
}

TEST(FileEventStream, AQueueOverflowIsReportedAndTheTreeIsWatchedAgain) {
  Tree tree;
  tree.touch("a");
  tree.touch("b");
  std::mutex gate;
  std::unique_lock closed(gate);
  Collector collector;
  auto forward = collector.callback();
  bool firstBatch = true;
  std::promise<void> stalled;
  FileEventStream stream({tree.root()}, 0us, [&](const std::vector<FileEvent>& batch) {
    if (std::exchange(firstBatch, false)) {
      stalled.set_value();
      std::lock_guard wait(gate);  // the reader reads nothing more until the gate opens
    }
    forward(batch);
  });
  stream.start();
  tree.touch("stall");
  ASSERT_EQ(stalled.get_future().wait_for(60s), std::future_status::ready);

  // Alternating names defeat the kernel's merging of repeated events.
  int queueLimit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
  for (int i = 0; i <= queueLimit; ++i) ::chmod((tree / (i % 2 ? "a" : "b")).c_str(), i % 4 < 2 ? 0600 : 0640);
  const std::string createdDuringOverflow = tree.folder("made-while-lost");
  closed.unlock();

  EXPECT_TRUE(collector.waitFor(tree.root(), kernelDropped));
  const std::string later = tree.touch("made-while-lost/later.txt");
  EXPECT_TRUE(collector.waitFor(later, itemCreated));
}

TEST(FileEventStream, ARootThatCannotBeWatchedFailsStart) {
  Tree tree;
  const std::string file = tree.touch("plain-file");
  for (const std::string& root : {tree / "missing", file}) {
    FileEventStream stream({root}, 0us, [](const std::vector<FileEvent>&) {});
    try {
      stream.start();
      ADD_FAILURE() << root;
    } catch (const FileEventError& error) {
      EXPECT_EQ(error.errorCase(), FileEventError::Case::watchFailed) << root;
      EXPECT_TRUE(std::string(error.what()).starts_with("cannot watch " + root + ": ")) << error.what();
    }
  }
}

// Whether a thread without the power to read past permissions is refused a folder of mode 0700
// that it does not own.
bool permissionsBite() {
  Tree probe;
  ::chmod(probe.root().c_str(), 0755);
  ::chmod(probe.folder("locked").c_str(), 0700);
  return testing::withoutFileSystemPrivileges([&] {
    DIR* opened = ::opendir((probe / "locked").c_str());
    if (opened != nullptr) ::closedir(opened);
    return opened == nullptr;
  });
}

// A root the stream may not read (another account's folder, or one below a folder it may not
// search), served beside one it may: the stream starts, follows the readable root's changes and
// names the other as refused; once that one may be read it is watched, reported to be scanned
// whole (nothing watched it before), and followed.
TEST(FileEventStream, ARootThatMayNotBeReadIsThatRootsTroubleAlone) {
  struct Case {
    const char* name;
    const char* refusedRoot;
    const char* locked;  // made of mode 0700, owned by another account than the stream's
  };
  const Case cases[] = {
      {"TheRootItself", "theirs", "theirs"},
      {"AFolderAboveTheRoot", "above/theirs", "above"},
  };
  if (!permissionsBite()) GTEST_SKIP() << "a thread of this process reads folders whatever their permissions";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    ::chmod(tree.root().c_str(), 0755);
    const std::string own = tree.folder("own");
    tree.folder("own/sub");
    const std::string refused = tree.folder(std::string(c.refusedRoot) + "/inner");
    const std::string refusedRoot = tree / c.refusedRoot;
    ::chmod((tree / c.locked).c_str(), 0700);

    Collector collector;
    // Threads the stream starts keep the identity of the thread that started it.
    auto stream = testing::withoutFileSystemPrivileges([&] {
      auto started = std::make_unique<FileEventStream>(std::vector<std::string>{own, refusedRoot}, 0us,
                                                       collector.callback());
      started->start();
      return started;
    });
    EXPECT_EQ(stream->refusedRoots(),
              (std::vector<FileEventStream::RefusedRoot>{{refusedRoot, EACCES}}));
    const std::string mine = tree.touch("own/sub/mine.txt");
    EXPECT_TRUE(collector.waitFor(mine, itemCreated));
    const std::string unseen = tree.touch(std::string(c.refusedRoot) + "/inner/while-refused.txt");
    stream->flush();
    EXPECT_FALSE(collector.seen(unseen));

    ::chmod((tree / c.locked).c_str(), 0755);
    EXPECT_TRUE(collector.waitFor(refusedRoot, mustScanSubfolders, 60s));
    stream->flush();
    EXPECT_TRUE(stream->refusedRoots().empty());
    const std::string late = tree.touch(std::string(c.refusedRoot) + "/inner/late.txt");
    EXPECT_TRUE(collector.waitFor(late, itemCreated));
    const std::string alsoMine = tree.touch("own/sub/also-mine.txt");
    EXPECT_TRUE(collector.waitFor(alsoMine, itemCreated));
  }
}

// Whether a stream over `root`, started while this process had no descriptor left to open a
// folder with, told to scan the root. In a child process, whose descriptor table is filled.
std::optional<bool> toldToScanWithoutDescriptors(const std::string& root) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    char told = 'x';  // the descriptors could not be used up
    const rlimit few{128, 128};
    if (::setrlimit(RLIMIT_NOFILE, &few) == 0) {
      Collector collector;
      FileEventStream stream({root}, 0us, collector.callback());
      std::vector<int> fillers;
      for (int opened; (opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(opened);
      if (errno == EMFILE) {
        stream.start();
        stream.flush();
        told = collector.seen(root, mustScanSubfolders) ? 'y' : 'n';
      }
      for (const int filler : fillers) ::close(filler);
      stream.stop();
    }
    const bool written = ::write(ends[1], &told, 1) == 1;
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  char told = 'x';
  const bool read = child > 0 && ::read(ends[0], &told, 1) == 1;
  ::close(ends[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!read || told == 'x') return std::nullopt;
  return told == 'y';
}

// A folder whose watch is set but which cannot be listed (here: no descriptor left to open it
// with) is not taken as walked: its subfolders may have no watch, so it is to be scanned.
TEST(FileEventStream, AFolderThatCannotBeListedIsToBeScanned) {
  Tree tree;
  tree.folder("a/b");
  const auto told = toldToScanWithoutDescriptors(tree.root());
  if (!told) GTEST_SKIP() << "the child could not use up its descriptors";
  EXPECT_TRUE(*told);
}

TEST(FileEventStream, StopIsFinalAndRepeatable) {
  Tree tree;
  Collector collector;
  FileEventStream stream({tree.root()}, 0us, collector.callback());
  stream.stop();  // never started
  FileEventStream running({tree.root()}, 0us, collector.callback());
  running.start();
  running.stop();
  running.stop();
  running.flush();  // no thread left: returns at once
  // A live stream on the same tree shows when the change has been seen and delivered.
  Collector witnessed;
  FileEventStream witness({tree.root()}, 0us, witnessed.callback());
  witness.start();
  const std::string late = tree.touch("after-stop");
  ASSERT_TRUE(witnessed.waitFor(late, itemCreated));
  EXPECT_TRUE(collector.batches().empty());
}

// A call on a served disk held on a thread of its own, as a walk that a hung disk holds, until
// released: its root counts as not answering once the call has stood still past the patience.
class HeldCall {
 public:
  explicit HeldCall(std::string root)
      : thread_([this, root = std::move(root)] {
          const ServedDiskCalls::Mark mark(ServedDiskCalls::shared(), root);
          std::unique_lock guard(lock_);
          changed_.wait(guard, [&] { return released_; });
        }) {}
  ~HeldCall() { release(); }

  void release() {
    {
      std::lock_guard guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread thread_;
};

// A new stream beside a call its root's disk holds (that of a stream it replaces, say) starts no
// walker there, which would only wait beside it; once the disk answers the root is walked, told to
// be scanned whole, and watched.
TEST(FileEventStream, ARootWhoseDiskIsNotAnsweringIsWalkedOnceItAnswers) {
  Tree tree;
  const std::string hung = tree.folder("hung");
  tree.folder("hung/inner");
  const std::string other = tree.folder("other");
  HeldCall held(hung);
  ASSERT_TRUE(testing::eventually([&] { return !ServedDiskCalls::shared().answering(hung); }, 30s));

  Collector collector;
  FileEventStream stream({hung, other}, 0us, collector.callback());
  stream.start();
  EXPECT_EQ(stream.watchedFolderCount(), 1u);  // "other" alone
  const std::string unseen = tree.touch("hung/while-held.txt");
  const std::string seen = tree.touch("other/beside.txt");
  EXPECT_TRUE(collector.waitFor(seen, itemCreated));
  stream.flush();
  EXPECT_FALSE(collector.seen(unseen));

  held.release();
  EXPECT_TRUE(collector.waitFor(hung, mustScanSubfolders, 30s));
  stream.flush();
  EXPECT_EQ(stream.watchedFolderCount(), 3u);
  const std::string late = tree.touch("hung/inner/late.txt");
  EXPECT_TRUE(collector.waitFor(late, itemCreated));
}

double anonymousResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
  }
  return -1;
}

// MiB still resident, over what the process held before, once a burst of changes to `files`
// files was delivered, copied by the callback (as the index's stream does) and the copies freed on
// another thread, free memory released and, if asked, the stream's heap top too. In a child
// process with the agent's allocator settings, which stay set for the process's life; nothing
// when they were refused or the child failed.
std::optional<double> keptAfterABurst(const std::string& root, int files, bool releaseHeapTop) {
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    double kept = std::numeric_limits<double>::quiet_NaN();  // nothing measured
    if (AllocatorTuning::keepLargeBuffersForReuse() && AllocatorTuning::mergeFreedBlocksAtOnce()) {
      std::mutex lock;
      std::vector<FileEvent> copies;  // made on the stream's thread
      FileEventStream stream({root}, 60s, [&](const std::vector<FileEvent>& batch) {
        std::lock_guard guard(lock);
        copies.insert(copies.end(), batch.begin(), batch.end());
      });
      stream.start();
      const double before = anonymousResidentMiB();
      for (int file = 0; file < files; ++file) std::ofstream(root + "/" + std::to_string(file), std::ios::app) << 'x';
      stream.flush();
      {
        std::lock_guard guard(lock);
        if (copies.size() >= static_cast<std::size_t>(files)) std::vector<FileEvent>().swap(copies);
      }
      AllocatorTuning::releaseFreeMemory();
      if (releaseHeapTop) {
        stream.releaseHeapTop();
        stream.flush();  // returns once the stream's thread has done it
      }
      // Less than before where the environment trims every heap (an arena limit): nothing stayed.
      if (copies.empty()) kept = std::max(anonymousResidentMiB() - before, 0.0);
      stream.stop();
    }
    const bool written = ::write(ends[1], &kept, sizeof kept) == sizeof kept;
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  double kept = std::numeric_limits<double>::quiet_NaN();
  const bool read = child > 0 && ::read(ends[0], &kept, sizeof kept) == sizeof kept;
  ::close(ends[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!read || std::isnan(kept)) return std::nullopt;
  return kept;
}

// A batch's events were allocated on the stream's thread, so their blocks go back to that thread's
// heap wherever they are freed: after a burst of changes (100 000 files at once) its free top held
// MiB resident for good, which releasing free memory never reaches; the stream's thread gives it
// back when asked.
TEST(FileEventStream, AfterABurstTheStreamsThreadGivesItsHeapTopBackWhenAsked) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#elif !defined(__GLIBC__)
  GTEST_SKIP() << "the thresholds are the C library allocator's";
#else
  Tree tree;
  constexpr int files = 20'000;  // two events each: some 8 MiB of events and their copies
  for (int file = 0; file < files; ++file) tree.touch(std::to_string(file));
  const std::optional<double> keptAsUsual = keptAfterABurst(tree.root(), files, false);
  ASSERT_TRUE(keptAsUsual.has_value()) << "the allocator refused the agent's settings, or the burst was lost";
  if (*keptAsUsual < 4.0) {
    GTEST_SKIP() << "the stream thread's heap top is not kept here: " << *keptAsUsual << " MiB stayed";
  }
  const std::optional<double> released = keptAfterABurst(tree.root(), files, true);
  ASSERT_TRUE(released.has_value());
  EXPECT_LT(*released, 2.0) << "kept as usual: " << *keptAsUsual << " MiB";
#endif
}

}  // namespace file_event_stream_test
}  // namespace kestrova
