/*
 * Exercises SelectedRootFileEventMonitor at two levels: the translation of hand-made event batches
 * into sink calls, and live inotify watches over temporary trees. In the fixture's tests a change
 * on disk travels from the monitor through a forwarding sink into an AgentWakeup, and the test
 * gathers batches from there until the paths it needs have come or a deadline passes. The last
 * test runs under a lowered watch limit to see the fallback to full scans.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "agent/monitors/SelectedRootFileEventMonitor.h"
#include "agent/common/AgentError.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/common/AgentWakeup.h"
#include "support/Eventually.h"
#include "support/LoweredWatchLimit.h"
#include "support/TemporaryFolder.h"
#include "support/WithoutFileSystemPrivileges.h"

namespace kestrova {
namespace selected_root_file_event_monitor_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps the calls apart instead of merging them, so a test can check how many were made as well as
// what each one carried.
class RecordingSink final : public AgentFileEventSink {
 public:
  void recordFileEvents(const std::vector<std::string>& paths, bool requiresFullScan) override {
    calls.push_back({paths, requiresFullScan});
  }
  struct Call {
    std::vector<std::string> paths;
    bool requiresFullScan;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls;
};

// Each case is one batch and must give exactly one sink call, with the paths in event order and
// the full-scan mark set if at least one event in the batch reports a loss. A single such flag
// among ordinary changes is enough, while historyDone by itself is not a loss.
TEST(SelectedRootFileEventMonitor, AsksForAFullScanExactlyWhenABatchReportsALoss) {
  using namespace fileEventFlags;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> flags;
    bool requiresFullScan;
  };
  const Case cases[] = {
      {"item changes only", {itemCreated, itemModified | itemRenamed, itemRemoved | itemIsFolder}, false},
      {"must scan subfolders on one event", {itemCreated, mustScanSubfolders, itemModified}, true},
      {"history done alone", {historyDone}, false},
      {"reader fell behind", {userDropped}, true},
      {"kernel queue overflow", {kernelDropped}, true},
      {"identifiers wrapped", {identifiersWrapped}, true},
      {"root changed", {itemRemoved, rootChanged}, true},
      {"volume mounted", {mounted}, true},
      {"volume unmounted", {unmounted}, true},
  };
  for (const auto& c : cases) {
    std::vector<FileEvent> batch;
    std::vector<std::string> expectedPaths;
    for (std::size_t i = 0; i < c.flags.size(); ++i) {
      // Three events give /r/p0, /r/p1, /r/p0, so a monitor that removed duplicates would fail
      // here.
      batch.push_back({"/r/p" + std::to_string(i % 2), c.flags[i]});  // repeated paths stay
      expectedPaths.push_back(batch.back().path);
    }
    RecordingSink sink;
    SelectedRootFileEventMonitor::recordBatch(sink, batch);
    EXPECT_EQ(sink.calls, (std::vector<RecordingSink::Call>{{expectedPaths, c.requiresFullScan}})) << c.what;
  }
}

// Collects what reaches the run loop's wake-up object from a real monitor on a temporary tree.
class WakeupTree : public ::testing::Test {
 protected:
  WakeupTree() : wakeup(SystemClock::shared()) {
    fs::create_directories(home / "root/docs");
    fs::create_directories(home / "root/archive");
    root = (home / "root").string();
  }

  // The monitor is not built in the constructor, so that a test can first arrange the tree or
  // build a monitor with other roots and a logger.
  void startMonitor() {
    monitor = std::make_unique<SelectedRootFileEventMonitor>(std::vector<std::string>{root}, 0.05,
                                                             AgentFileEventSink::forwardingTo(wakeup));
    monitor->start();
  }

  // Gathers batches until every path in `expected` arrived (or a full scan was asked for, when
  // `fullScan`), within a deadline.
  AgentFileEventBatch collectUntil(const std::set<std::string>& expected, bool fullScan = false) {
    return collectUntil(wakeup, expected, fullScan);
  }
  // Takes its source as an argument so that a test can also drain a second wake-up object. When
  // the deadline passes it returns what has come so far without failing, so the caller has to
  // check the result.
  static AgentFileEventBatch collectUntil(AgentWakeup& source, const std::set<std::string>& expected, bool fullScan) {
    AgentFileEventBatch gathered;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The 100 ms bound one wait only; the deadline is looked at again even if nothing arrives.
      source.waitForEvent(100ms);
      if (auto batch = source.consumeFileEvents()) {
        // As in the wake-up itself, a full scan supersedes every path gathered before it (under load
        // the removal of a root may arrive as a batch of paths followed by the full-scan batch).
        if (batch->requiresFullScan) gathered.paths.clear();
        gathered.paths.insert(batch->paths.begin(), batch->paths.end());
        // The mark sticks: once one batch has asked for a full scan, later batches of paths do not
        // take it back.
        gathered.requiresFullScan |= batch->requiresFullScan;
      }
      // std::includes needs both ranges sorted, which is why the expected paths come as a
      // std::set. An empty set is included in anything, so the full-scan mark alone then decides
      // when a full-scan wait ends.
      const bool allPaths = std::includes(gathered.paths.begin(), gathered.paths.end(), expected.begin(), expected.end());
      if (allPaths && (!fullScan || gathered.requiresFullScan)) break;
    }
    return gathered;
  }

  std::string at(const std::string& relative) const { return root + "/" + relative; }

  // Members are destroyed from the last to the first: the monitor goes while the wake-up it
  // forwards to and the tree it watches still exist.
  testing::TemporaryFolder home;
  std::string root;
  AgentWakeup wakeup;
  std::unique_ptr<SelectedRootFileEventMonitor> monitor;
};

// Takes one tree through a copy, two renames and a removal. Each stage is gathered before the next
// change is made, so that its paths are consumed and not left over for the following wait.
TEST_F(WakeupTree, EachKindOfChangeReachesTheWakeupWithItsPaths) {
  startMonitor();
  testing::TemporaryFolder scratch;

  // Written outside the watched root, so the monitor sees only the copy that follows.
  scratch.write("report.txt", "draft");
  fs::copy_file(scratch / "report.txt", at("docs/report.txt"));
  auto batch = collectUntil({at("docs/report.txt")});
  EXPECT_TRUE(batch.paths.count(at("docs/report.txt")));
  EXPECT_FALSE(batch.requiresFullScan);

  fs::rename(at("docs/report.txt"), at("docs/final.txt"));  // within a folder
  batch = collectUntil({at("docs/report.txt"), at("docs/final.txt")});
  EXPECT_TRUE(batch.paths.count(at("docs/report.txt")) && batch.paths.count(at("docs/final.txt")));

  fs::rename(at("docs/final.txt"), at("archive/final.txt"));  // across folders
  batch = collectUntil({at("docs/final.txt"), at("archive/final.txt")});
  EXPECT_TRUE(batch.paths.count(at("docs/final.txt")) && batch.paths.count(at("archive/final.txt")));
  EXPECT_FALSE(batch.requiresFullScan);

  fs::create_directories(at("archive/old/older"));
  std::ofstream(at("archive/old/older/note.txt")) << "n";
  // An inotify watch covers one folder and not those below it. Waiting for the deepest file shows
  // that the new folders are being watched before they are removed; without the wait, the removal
  // could come too early for the paths of the children to be reported.
  collectUntil({at("archive/old/older/note.txt")});
  fs::remove_all(at("archive/old"));  // a folder with children
  batch = collectUntil({at("archive/old"), at("archive/old/older"), at("archive/old/older/note.txt")});
  EXPECT_TRUE(batch.paths.count(at("archive/old")));
  EXPECT_TRUE(batch.paths.count(at("archive/old/older")));
  EXPECT_TRUE(batch.paths.count(at("archive/old/older/note.txt")));
  EXPECT_FALSE(batch.requiresFullScan);
}

TEST_F(WakeupTree, ARemovedRootAsksForAFullScan) {
  startMonitor();
  fs::remove_all(root);
  // With no path to wait for, only the full-scan mark ends the wait before the deadline.
  const auto batch = collectUntil({}, true);
  EXPECT_TRUE(batch.requiresFullScan);
  EXPECT_TRUE(batch.paths.empty());  // a full scan supersedes the paths
}

TEST_F(WakeupTree, StartFailuresCarryTheRootsAndStopIsFinal) {
  const std::string missing = (home / "missing").string();
  SelectedRootFileEventMonitor broken({root, missing}, 0, AgentFileEventSink::forwardingTo(wakeup));
  try {
    broken.start();
    ADD_FAILURE() << "started over a missing folder";
  } catch (const AgentError& error) {
    EXPECT_EQ(error.errorCase(), AgentError::Case::fileEventStreamStartFailed);
    // The message lists all the roots the monitor was given, the existing one included, and not
    // just the one that is missing.
    EXPECT_EQ(error.message(), "Failed to start inotify watches for roots: " + root + ", " + missing);
  }
  // stop() has to be harmless on a monitor whose start failed, and again when called a second
  // time.
  broken.stop();
  broken.stop();

  startMonitor();
  EXPECT_TRUE(monitor->started());
  monitor->stop();
  monitor->stop();
  EXPECT_FALSE(monitor->started());
  // A live monitor on the same tree shows when the change has been seen and delivered.
  AgentWakeup witnessed(SystemClock::shared());
  SelectedRootFileEventMonitor witness({root}, 0, AgentFileEventSink::forwardingTo(witnessed));
  witness.start();
  std::ofstream(at("docs/after-stop.txt")) << "x";
  EXPECT_TRUE(collectUntil(witnessed, {at("docs/after-stop.txt")}, false).paths.contains(at("docs/after-stop.txt")));
  // The stopped monitor fed this wake-up, which must still be empty although the witness has
  // already delivered the same change.
  EXPECT_EQ(wakeup.consumeFileEvents(), std::nullopt);
  try {
    monitor->start();  // never restarted
    ADD_FAILURE() << "restarted after stop";
  } catch (const AgentError& error) {
    // A restart is a create failure, unlike the start failure that a missing folder gives, so a
    // caller can tell the two apart.
    EXPECT_EQ(error.errorCase(), AgentError::Case::fileEventStreamCreateFailed);
  }
}

// Another account's folder (mode 0700) served beside the user's own: the monitor starts, the
// user's changes reach the wake-up, and the log and unwatchedRootsMessage() name that folder alone;
// once it may be read it is watched, and its batch asks for a full scan, as nothing watched it.
TEST_F(WakeupTree, ARootThatMayNotBeReadIsThatRootsTroubleAlone) {
  ::chmod(home.path().c_str(), 0755);
  // The parent folder was opened to others just above, so that the lesser identity can still reach
  // root; only this folder is shut to it.
  const std::string theirs = (home / "theirs").string();
  fs::create_directories(theirs + "/inner");
  ::chmod(theirs.c_str(), 0700);
  // Opens the folder for real instead of looking at the user id, so the decision to skip rests on
  // what the kernel allows.
  const bool refused = testing::withoutFileSystemPrivileges([&] {
    DIR* opened = ::opendir(theirs.c_str());
    if (opened != nullptr) ::closedir(opened);
    return opened == nullptr;
  });
  if (!refused) GTEST_SKIP() << "a thread of this process reads folders whatever their permissions";

  std::vector<std::string> lines;
  AgentLogLimiter logger(60, [&](const std::string& line) { lines.push_back(line); });
  monitor = std::make_unique<SelectedRootFileEventMonitor>(std::vector<std::string>{root, theirs}, 0.05,
                                                           AgentFileEventSink::forwardingTo(wakeup), &logger);
  // Threads the stream starts keep the identity of the thread that started it.
  testing::withoutFileSystemPrivileges([&] {
    monitor->start();
    return true;
  });
  const std::string told = "cannot watch " + theirs + ": " + std::strerror(EACCES);
  EXPECT_EQ(monitor->unwatchedRootsMessage(), told + "; watched once readable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("file events: " + told + "; "), std::string::npos) << lines.front();
  // Both paths begin with home and differ after it, so finding root's path in the line would mean
  // that the readable folder was reported too.
  EXPECT_EQ(lines.front().find(root), std::string::npos) << lines.front();

  std::ofstream(at("docs/mine.txt")) << "x";
  const auto batch = collectUntil({at("docs/mine.txt")});
  EXPECT_TRUE(batch.paths.contains(at("docs/mine.txt")));
  EXPECT_FALSE(batch.requiresFullScan);

  ::chmod(theirs.c_str(), 0755);
  // Nobody tells the monitor about the new permissions. It has to notice by itself, so the test
  // polls until the message is gone.
  EXPECT_TRUE(testing::eventually([&] { return !monitor->unwatchedRootsMessage(); }));
  // consumeFileEvents() does not wait as collectUntil() does, so the monitor is flushed before the
  // wake-up is read.
  monitor->flush();
  const auto watched = wakeup.consumeFileEvents();
  ASSERT_TRUE(watched);
  EXPECT_TRUE(watched->requiresFullScan);
}

// The factory is given the wake-up itself and not a sink, so this also shows that it connects the
// monitor to it.
TEST_F(WakeupTree, TheFactoryDeliversToTheRuntimesWakeup) {
  SelectedRootFileEventMonitorFactory factory;
  auto built = factory.make({root}, 0, wakeup);
  built->start();
  std::ofstream(at("docs/through-factory.txt")) << "x";
  EXPECT_TRUE(collectUntil({at("docs/through-factory.txt")}).paths.count(at("docs/through-factory.txt")));
}

}  // namespace selected_root_file_event_monitor_test
}  // namespace kestrova

namespace kestrova {
namespace selected_root_file_event_monitor_test {

TEST(SelectedRootFileEventMonitorWatchLimit, FallsBackToFullScansAndSaysHowManyWatchesItNeeds) {
  // Outside the lowered limit the test only starts itself again; the body below runs where no more
  // than 10 watches can be held.
  if (!testing::inLoweredWatchLimit(10)) return testing::runAgainInLoweredWatchLimit();
  testing::TemporaryFolder home;
  // Twenty folders and the root above them need the 21 watches named in the expected message.
  for (int folder = 0; folder < 20; ++folder) fs::create_directories(home / ("f" + std::to_string(folder)));
  RecordingSink sink;
  std::vector<std::string> lines;
  AgentLogLimiter logger(60, [&](const std::string& line) { lines.push_back(line); });
  // The sink lives on the stack, so the shared pointer gets a deleter that does nothing. It is
  // declared before the monitor and therefore outlives it.
  SelectedRootFileEventMonitor monitor({home.path().string()}, 0,
                                       std::shared_ptr<AgentFileEventSink>(&sink, [](AgentFileEventSink*) {}), &logger);
  monitor.start();
  monitor.flush();
  const std::string expected =
      "inotify watch limit reached: 21 folder watches needed by 1 file-event stream, 10 held; scanning in full "
      "until fs.inotify.max_user_watches is raised";
  EXPECT_EQ(monitor.watchLimitMessage(), expected);
  ASSERT_FALSE(sink.calls.empty());
  // Folders without a watch report nothing, so the first call already has to ask for a full scan.
  EXPECT_TRUE(sink.calls.front().requiresFullScan);
  ASSERT_FALSE(lines.empty());
  // Only the end is compared, as a log line may carry a prefix that the message lacks.
  EXPECT_TRUE(lines.front().ends_with(expected));
  monitor.stop();
}

}  // namespace selected_root_file_event_monitor_test
}  // namespace kestrova
