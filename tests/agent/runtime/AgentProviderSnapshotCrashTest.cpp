// The agent's snapshot road killed part-way: a forked child runs an export and dies by SIGKILL at a
// chosen crash point; the parent then plays a phone that follows the change feed and the restarted
// agent. After every restart the phone must hold exactly the tree on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "RuntimeTestSupport.h"
#include "agent/runtime/AgentProviderSnapshotService.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/snapshot/ProviderSnapshotChangeFeed.h"
#include "core/snapshot/ProviderSnapshotCrashPoint.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/json/Json.h"

namespace kestrova::testing {
namespace agent_provider_snapshot_crash_test {

namespace fs = std::filesystem;
using Point = ProviderSnapshotCrashPoint;

const char* nameOf(Point point) {
  switch (point) {
    case Point::scanned: return "after the scan, before any write";
    case Point::journalWritten: return "mid-append (lines written, not flushed)";
    case Point::journalSynced: return "between append and rename";
    case Point::documentWriting: return "mid-write of the document";
    case Point::snapshotReplaced: return "between rename and commit";
    case Point::identityWriting: return "mid-write of the identity file";
  }
  return "?";
}

// The point a forked child dies at, and how many passes of it it survives first.
Point fatalPoint = Point::scanned;
int passesToSurvive = 0;

void dieAtTheFatalPoint(Point point) {
  if (point == fatalPoint && passesToSurvive-- == 0) ::raise(SIGKILL);
}

// Runs `work` in a child that is killed at its (pass + 1)-th passage of `point`. True when the
// kill landed; false when the child finished without getting there.
bool runKilledAt(Point point, int pass, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);  // never outlive a stuck test
    fatalPoint = point;
    passesToSurvive = pass;
    ProviderSnapshotCrashPoints::install(dieAtTheFatalPoint);
    try {
      work();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the export failed in the child: " << status;
  return false;
}

// "folder docs", "file docs/a.txt 3": what a tree holds, for comparing a phone with the disk.
using Tree = std::set<std::string>;

Tree treeOnDisk(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    tree.insert(entry.is_directory() ? "folder " + relative
                                     : "file " + relative + " " + std::to_string(entry.file_size()));
  }
  return tree;
}

// A phone following the change feed from the anchor it last got, as the LAN route serves it.
class Phone {
 public:
  void follow(const fs::path& snapshotFolder, const fs::path& journal, Date now) {
    const auto body = ProviderSnapshotAccessCoordinator::withLock([&] {
      return ProviderSnapshotChangeFeed::payload(ProviderSnapshot::load(snapshotFolder),
                                                 std::optional(ProviderSnapshotOperationQueue(journal)), anchor_, now);
    });
    if (body.mode == ProviderSnapshotChangeFeed::bootstrapMode) items_.clear();
    for (const auto& itemID : body.deletedItemIDs) items_.erase(itemID);
    for (const auto& item : body.updatedItems) items_[item.itemID] = item;
    anchor_ = body.anchor;
    if (body.resetRequired) ++resets;
  }

  Tree tree() const {
    Tree tree;
    for (const auto& [itemID, item] : items_) {
      if (!item.parentID) continue;  // the root's own item
      std::string path = item.name;
      const DirectLanChangesV2ItemPayload* parent = find(*item.parentID);
      for (int depth = 0; parent && parent->parentID && depth < 64; ++depth) {
        path = parent->name + "/" + path;
        parent = find(*parent->parentID);
      }
      if (!parent) path = "(orphan)/" + path;
      tree.insert(item.kind == "file" ? "file " + path + " " + std::to_string(item.size) : item.kind + " " + path);
    }
    return tree;
  }

  int resets = 0;

 private:
  const DirectLanChangesV2ItemPayload* find(const std::string& itemID) const {
    const auto found = items_.find(itemID);
    return found == items_.end() ? nullptr : &found->second;
  }

  std::map<std::string, DirectLanChangesV2ItemPayload> items_;
  std::optional<std::string> anchor_;
};

struct CrashFixture {
  explicit CrashFixture(std::vector<std::string> extraArguments = {}) {
    fs::create_directories(root() / "docs");
    std::ofstream(root() / "docs/a.txt") << "a";
    std::ofstream(root() / "docs/gone.txt") << "gone";
    arguments = {"--state-dir", state().string(), "--root", root().string(), "--roots-file",
                 (home / "support/roots.json").string()};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  }

  fs::path root() const { return home / "served"; }
  fs::path state() const { return home / "state"; }
  fs::path journal() const { return state() / "sync-operations.jsonl"; }
  fs::path snapshotFolder() const { return state() / "ProviderSnapshot"; }

  // One export by a service made for it, as a freshly started agent would run it.
  void exportOnce(const std::optional<std::vector<std::string>>& changedPaths = std::nullopt) {
    clock.advance(std::chrono::seconds(2));
    const auto configuration = AgentConfiguration::parse(
        arguments, AgentConfiguration::Defaults{home / "support", DeviceID("mac-test")});
    AgentProviderSnapshotService(configuration, logger, clock).exportProviderSnapshot({root().string()}, clock.now(),
                                                                                      changedPaths);
  }
  void follow(Phone& phone) { phone.follow(snapshotFolder(), journal(), clock.now()); }

  TemporaryFolder home;
  std::vector<std::string> arguments;
  FakeClock clock{*dates::parseISO8601("2026-01-05T08:00:00Z"), FakeClock::Waits::advanceTheClock};
  std::vector<std::string> logged;
  AgentLogLimiter logger{0, [this](const std::string& line) { logged.push_back(line); }};
};

TEST(AgentProviderSnapshotCrash, AChangeReachesPhonesWhereverTheExportIsKilled) {
  for (const Point point : {Point::scanned, Point::journalWritten, Point::journalSynced, Point::documentWriting,
                            Point::snapshotReplaced, Point::identityWriting}) {
    CrashFixture fixture;
    fixture.exportOnce();
    Phone phone;
    fixture.follow(phone);

    std::ofstream(fixture.root() / "docs/new.txt") << "new";
    std::ofstream(fixture.root() / "docs/a.txt", std::ios::app) << "longer";
    fs::remove(fixture.root() / "docs/gone.txt");
    ASSERT_TRUE(runKilledAt(point, 0, [&] { fixture.exportOnce(); })) << nameOf(point);
    fixture.follow(phone);  // before the agent is back, the phone may see lines of the cut export

    fixture.exportOnce();
    fixture.follow(phone);
    EXPECT_EQ(phone.tree(), treeOnDisk(fixture.root())) << nameOf(point);
  }
}

// A kill mid-append can leave the last line whole but without its LF. Readers count it as a line,
// so a phone may already hold it: the restart must not hand its sequence out again, or the phone
// skips the line that gets it (here the delete of an item the cut export created).
TEST(AgentProviderSnapshotCrash, ALastLineThatLostOnlyItsLFKeepsItsSequence) {
  CrashFixture fixture;
  fixture.exportOnce();
  Phone phone;
  fixture.follow(phone);
  std::ofstream(fixture.root() / "docs/new.txt") << "new";
  std::ofstream(fixture.root() / "docs/a.txt", std::ios::app) << "longer";
  ASSERT_TRUE(runKilledAt(Point::journalWritten, 0, [&] { fixture.exportOnce(); }));
  std::string journal = readFile(fixture.journal());
  ASSERT_TRUE(journal.ends_with("\n"));
  journal.pop_back();
  std::ofstream(fixture.journal(), std::ios::trunc) << journal;
  fixture.follow(phone);  // holds the cut export's lines, the last one included

  std::ofstream(fixture.root() / "docs/new.txt", std::ios::app) << "er";
  fixture.exportOnce();
  fixture.follow(phone);
  EXPECT_EQ(phone.tree(), treeOnDisk(fixture.root()));
}

TEST(AgentProviderSnapshotCrash, AJournalCutShortNeverHandsOutASequenceTwice) {
  CrashFixture fixture;
  fixture.exportOnce();
  const std::string firstExport = readFile(fixture.journal());
  Phone phone;
  fixture.follow(phone);
  std::ofstream(fixture.root() / "docs/x.txt") << "x";
  fixture.exportOnce();
  fixture.follow(phone);  // the phone now holds the create of x.txt

  // A power cut takes the lines of the second export; its snapshot survives.
  std::ofstream(fixture.journal(), std::ios::trunc) << firstExport;
  std::ofstream(fixture.root() / "docs/y.txt") << "y";
  fixture.exportOnce();
  fixture.follow(phone);
  EXPECT_EQ(phone.tree(), treeOnDisk(fixture.root()));
  EXPECT_EQ(phone.resets, 1);
  EXPECT_EQ(std::count_if(fixture.logged.begin(), fixture.logged.end(),
                          [](const std::string& line) { return line.find("new lineage") != std::string::npos; }),
            1);
}

TEST(AgentProviderSnapshotCrash, ADamagedJournalLineIsSetAsideOnceAndPhonesStartOver) {
  struct Case {
    const char* where;
    bool last;
  };
  for (const Case c : {Case{"last line", true}, Case{"middle line", false}}) {
    CrashFixture fixture;
    fixture.exportOnce();
    Phone phone;
    fixture.follow(phone);
    std::ofstream(fixture.root() / "docs/x.txt") << "x";
    fixture.exportOnce();

    std::string journal = readFile(fixture.journal());
    const std::size_t lineStart = c.last ? journal.rfind('\n', journal.size() - 2) + 1 : journal.find('\n') + 1;
    journal[lineStart] = '#';  // whole line, ends in LF, does not decode
    std::ofstream(fixture.journal(), std::ios::trunc) << journal;
    EXPECT_NO_THROW(fixture.follow(phone)) << c.where;

    std::ofstream(fixture.root() / "docs/y.txt") << "y";
    ASSERT_NO_THROW(fixture.exportOnce()) << c.where;
    fixture.exportOnce();
    fixture.follow(phone);
    EXPECT_EQ(phone.tree(), treeOnDisk(fixture.root())) << c.where;
    const auto setAside = std::count_if(fixture.logged.begin(), fixture.logged.end(), [&](const std::string& line) {
      return line.find(fixture.journal().string()) != std::string::npos && line.find("set aside") != std::string::npos;
    });
    EXPECT_EQ(setAside, 1) << c.where;
  }
}

TEST(AgentProviderSnapshotCrash, AnUnreadableSnapshotIsLoggedByNameAndPhonesStartOver) {
  CrashFixture fixture;
  fixture.exportOnce();
  Phone phone;
  fixture.follow(phone);
  const fs::path document = fixture.snapshotFolder() / "provider-snapshot.json";
  std::ofstream(document, std::ios::trunc) << "{\"schemaVersion\" : 1, \"items\" : [";
  fs::remove(fixture.root() / "docs/gone.txt");  // a delete no plan from nothing can see

  fixture.exportOnce();
  fixture.exportOnce();
  fixture.follow(phone);
  EXPECT_EQ(phone.tree(), treeOnDisk(fixture.root()));
  EXPECT_EQ(std::count_if(fixture.logged.begin(), fixture.logged.end(),
                          [&](const std::string& line) { return line.find(document.string()) != std::string::npos; }),
            1);
}

// The journal's lines above the sidecar's committed sequence, where a cut export left them.
std::size_t uncommittedStart(const std::string& journal, const fs::path& journalPath) {
  const auto committed = ProviderSnapshotOperationQueue(journalPath).metadata(Date{}).committedSequence.value_or(0);
  std::size_t start = 0;
  while (start < journal.size()) {
    const std::size_t end = journal.find('\n', start);
    if (end == std::string::npos) break;
    const auto line = Json::decode<ProviderSnapshotSyncOperation>(journal.substr(start, end - start), operationJournalFormat());
    if (line.sequence > committed) break;
    start = end + 1;
  }
  return start;
}

// Small random edits of the served tree: files made, grown, renamed and removed, folders made and removed.
class TreeEditor {
 public:
  TreeEditor(fs::path root, std::mt19937& random) : root_(std::move(root)), random_(random) {}

  // One edit; the paths it touched go to `changed`.
  void edit(std::vector<std::string>& changed) {
    std::vector<fs::path> files, folders{root_};
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      (entry.is_directory() ? folders : files).push_back(entry.path());
    std::sort(files.begin(), files.end());  // listing order differs between file systems; the seed must not
    std::sort(folders.begin() + 1, folders.end());
    const auto pick = [&](const std::vector<fs::path>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
    };
    const std::string fresh = "n" + std::to_string(++counter_);
    switch (std::uniform_int_distribution<int>(0, files.size() > 12 ? 5 : 3)(random_)) {
      case 0:
      case 1: {
        const fs::path file = pick(folders) / (fresh + ".txt");
        std::ofstream(file) << fresh;
        changed.push_back(file.string());
        break;
      }
      case 2:
        if (folders.size() < 5) {
          fs::create_directory(pick(folders) / fresh);
          changed.push_back((folders.front() / fresh).string());
          break;
        }
        [[fallthrough]];
      case 3:
        if (!files.empty()) {
          const fs::path file = pick(files);
          std::ofstream(file, std::ios::app) << std::string(1 + counter_ % 7, 'g');  // the size always changes
          changed.push_back(file.string());
        }
        break;
      case 4: {
        const fs::path file = pick(files);
        const fs::path moved = pick(folders) / (fresh + ".moved");
        fs::rename(file, moved);
        changed.insert(changed.end(), {file.string(), moved.string()});
        break;
      }
      default:
        if (folders.size() > 2 && std::uniform_int_distribution<int>(0, 2)(random_) == 0) {
          const fs::path folder = folders[1 + std::uniform_int_distribution<std::size_t>(0, folders.size() - 2)(random_)];
          changed.push_back(folder.string());
          fs::remove_all(folder);
        } else {
          const fs::path file = pick(files);
          changed.push_back(file.string());
          fs::remove(file);
        }
    }
  }

 private:
  fs::path root_;
  std::mt19937& random_;
  int counter_ = 0;
};

// Runs exports in children killed at a chosen crash point, as runKilledAt() does, but forks them
// from a helper process forked once at the start. A fork copies the page tables of all the memory
// the forking process has touched, and under the address sanitizer the test's own memory grows with
// every export it runs: a hundred forks from the test itself would take minutes.
class KillingExporter {
 public:
  explicit KillingExporter(CrashFixture& fixture) {
    int requests[2], answers[2];
    if (::pipe(requests) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe");
    helper_ = ::fork();
    if (helper_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(fixture, requests[0], answers[1]);
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    requests_ = requests[1];
    answers_ = answers[0];
  }
  ~KillingExporter() {
    ::close(requests_);  // the helper reads the end of its requests and leaves
    ::close(answers_);
    int status = 0;
    ::waitpid(helper_, &status, 0);
  }

  // An export at `now` over `changedPaths` (a full scan when absent), killed at the (pass + 1)-th
  // passage of `point`. True when the kill landed.
  bool run(Point point, int pass, Date now, const std::optional<std::vector<std::string>>& changedPaths) {
    std::string request = std::to_string(static_cast<int>(point)) + " " + std::to_string(pass) + " " +
                          std::to_string(dates::wholeSecondsSince1970(now)) + " " +
                          (changedPaths ? std::to_string(changedPaths->size()) : "-1") + "\n";
    for (const auto& path : changedPaths.value_or(std::vector<std::string>{})) request += path + "\n";
    EXPECT_EQ(::write(requests_, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char answer = 0;
    EXPECT_EQ(::read(answers_, &answer, 1), 1);
    EXPECT_NE(answer, 'e') << "the export failed in the child";
    return answer == 'k';
  }

 private:
  static void serve(CrashFixture& fixture, int requests, int answers) {
    FILE* input = ::fdopen(requests, "r");
    int point = 0, pass = 0;
    long long seconds = 0;
    long count = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, input) &&
           std::sscanf(line, "%d %d %lld %ld", &point, &pass, &seconds, &count) == 4) {
      std::optional<std::vector<std::string>> changedPaths;
      if (count >= 0) changedPaths.emplace();
      for (long index = 0; index < count && std::fgets(line, sizeof line, input); ++index)
        changedPaths->push_back(std::string(line, std::strlen(line) - 1));
      fixture.clock.setWallClock(dates::fromWholeSeconds(seconds) - std::chrono::seconds(2));
      const bool killed = runKilledAt(static_cast<Point>(point), pass, [&] { fixture.exportOnce(changedPaths); });
      const char answer = killed ? 'k' : (::testing::Test::HasFailure() ? 'e' : 'f');
      if (::write(answers, &answer, 1) != 1) break;
    }
  }

  pid_t helper_ = -1;
  int requests_ = -1;
  int answers_ = -1;
};

// A hundred exports killed at random points, with random edits between them and random damage to the
// journal they leave; after every restart that finishes an export, a phone that followed the feed
// throughout holds what the disk holds. The seed decides everything but the file system's clock.
void hundredKillsLoseNoChange(unsigned seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KESTROVA_CRASH_SEED repeats it)");
  std::mt19937 random(seed);
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };

  CrashFixture fixture({"--journal-compaction-max-operations", "25"});
  KillingExporter killingExporter(fixture);
  TreeEditor editor(fixture.root(), random);
  fixture.exportOnce();
  Phone follower;
  fixture.follow(follower);
  const Phone atFirstAnchor = follower;

  // Points every export passes, so that no fork is spent on a child that finishes: each forked
  // export costs a few hundred milliseconds under the address sanitizer.
  const Point points[] = {Point::scanned, Point::journalWritten, Point::journalSynced, Point::snapshotReplaced};
  std::map<std::string, int> faults;
  int kills = 0;
  int checks = 0;  // rounds that ended in a finished export and a comparison
  int lost = 0;
  for (int round = 0; kills < 100 && round < 400; ++round) {
    std::vector<std::string> changed;
    for (int edits = std::uniform_int_distribution<int>(1, 3)(random); edits > 0; --edits) editor.edit(changed);
    const Point point = points[std::uniform_int_distribution<std::size_t>(0, std::size(points) - 1)(random)];
    const bool partial = chance(50);
    fixture.clock.advance(std::chrono::seconds(2));
    if (!killingExporter.run(point, 0, fixture.clock.now(), partial ? std::optional(changed) : std::nullopt)) continue;
    ++kills;
    ++faults[std::string("kill ") + nameOf(point)];

    std::string journal = readFile(fixture.journal());
    if (point == Point::journalWritten) {
      // Lines not yet flushed may be lost in part when the power goes with the process.
      const std::size_t from = uncommittedStart(journal, fixture.journal());
      const std::size_t cut = std::uniform_int_distribution<std::size_t>(from, journal.size())(random);
      const bool midLine = cut > 0 && cut < journal.size() && journal[cut - 1] != '\n';
      ++faults[midLine ? "torn tail line" : "unflushed lines lost whole"];
      journal.resize(cut);
    }
    const auto lineCount = std::count(journal.begin(), journal.end(), '\n');
    if (lineCount >= 3 && chance(10)) {
      std::size_t start = 0;
      for (auto skip = std::uniform_int_distribution<long>(0, lineCount - 2)(random); skip > 0; --skip)
        start = journal.find('\n', start) + 1;
      journal[start] = '#';
      ++faults["damaged middle line"];
    }
    std::ofstream(fixture.journal(), std::ios::trunc) << journal;

    fixture.follow(follower);  // the phone asks while the agent is down
    if (chance(50)) editor.edit(changed);
    if (chance(50)) continue;  // the next round's export is the restarted agent's first, and is killed too

    fixture.exportOnce();  // the restarted agent's first scan, finishing
    fixture.follow(follower);
    ++checks;
    if (follower.tree() != treeOnDisk(fixture.root())) {
      ++lost;
      ADD_FAILURE() << "round " << round << " after a kill " << nameOf(point) << ": the phone differs from the disk";
    }
  }
  EXPECT_EQ(kills, 100);
  fixture.exportOnce();
  fixture.follow(follower);
  EXPECT_EQ(follower.tree(), treeOnDisk(fixture.root()));

  Phone fromFirstAnchor = atFirstAnchor;
  fixture.follow(fromFirstAnchor);
  EXPECT_EQ(fromFirstAnchor.tree(), treeOnDisk(fixture.root()));

  std::string summary = "crash loop, seed " + std::to_string(seed) + ": " + std::to_string(kills) + " kills;";
  for (const auto& [kind, count] : faults) summary += " " + kind + " = " + std::to_string(count) + ";";
  summary += " phone compared with the disk " + std::to_string(checks) + " times, reset " +
             std::to_string(follower.resets) + " times, lost a change " + std::to_string(lost) + " times";
  std::printf("%s\n", summary.c_str());
}

TEST(AgentProviderSnapshotCrash, AHundredKillsAtRandomPointsLoseNoChange) {
  const char* seedText = std::getenv("KESTROVA_CRASH_SEED");
  hundredKillsLoseNoChange(seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}());
}

class AgentProviderSnapshotCrashSeed : public ::testing::TestWithParam<unsigned> {};

TEST_P(AgentProviderSnapshotCrashSeed, AHundredKillsLoseNoChange) { hundredKillsLoseNoChange(GetParam()); }

std::string seedName(const ::testing::TestParamInfo<unsigned>& tested) { return "Seed" + std::to_string(tested.param); }

// Seeds the random run once failed on: 31333110 (a restart cut off a last line that had lost
// only its LF, which the phone already held, and numbered a restated delete with its sequence).
// Once mended, a seed may take another road; the case it met stays as a test of its own
// (ALastLineThatLostOnlyItsLFKeepsItsSequence).
INSTANTIATE_TEST_SUITE_P(Found, AgentProviderSnapshotCrashSeed, ::testing::Values(31333110u), seedName);

// KESTROVA_CRASH_SEEDS="first:count" runs those seeds (scripts/snapshot-crash deals them out); none
// without it.
std::vector<unsigned> seedRange() {
  const char* range = std::getenv("KESTROVA_CRASH_SEEDS");
  if (range == nullptr || *range == '\0') return {};
  const std::string text = range;
  const auto colon = text.find(':');
  const unsigned long first = std::stoul(text.substr(0, colon));
  const unsigned long count = colon == std::string::npos ? 1 : std::stoul(text.substr(colon + 1));
  std::vector<unsigned> seeds;
  for (unsigned long seed = first; seed < first + count; ++seed) seeds.push_back(static_cast<unsigned>(seed));
  return seeds;
}

INSTANTIATE_TEST_SUITE_P(Seeds, AgentProviderSnapshotCrashSeed, ::testing::ValuesIn(seedRange()), seedName);

}  // namespace agent_provider_snapshot_crash_test
}  // namespace kestrova::testing
