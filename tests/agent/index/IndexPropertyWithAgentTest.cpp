// The rule the folder index must keep whatever happens on disk: once the disk is quiet, a paired
// phone lists exactly what the disk holds (names, kinds, sizes), and the change feed, replayed from
// the last quiet point over what the phone knew then, ends in that same listing. Checked against
// the agent's own executable with seeded random sequences of file changes (IndexPropertyGenerator.h),
// stops by SIGTERM and SIGKILL with changes made while the agent is down, and restarts on the same
// state folder; the disk itself is the oracle.
//
// CI runs a few fixed seeds. KESTROVA_INDEX_PROPERTY_SEEDS=first:count runs those seeds instead
// (scripts/index-property runs hundreds); KESTROVA_INDEX_PROPERTY_STEPS runs the steps it holds
// (the text a failure prints, or "@file"), which is how a failure is reproduced and cut down.
// Sequences cut down from failures stay below as named rows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "IndexPropertyGenerator.h"
#include "IndexPropertyScript.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "core/v3/V3Error.h"
#include "phone/connectivity/ManualNetworkPathSource.h"
#include "phone/v3client/V3Client.h"
#include "phone/v3client/V3KeepAliveTransport.h"
#include "phone/v3client/V3NetworkHTTPExecutor.h"
#include "support/PairedPhone.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace index_property_with_agent_test {

namespace fs = std::filesystem;
using namespace indexproperty;
using Clock = std::chrono::steady_clock;

// A listing is believed only once the disk has been quiet this long (the index gathers file events
// for half a second before it applies them) and a second listing a little later, at the same
// feed position, says the same.
constexpr auto quietBeforeListing = std::chrono::milliseconds(1200);
constexpr auto confirmationGap = std::chrono::milliseconds(600);
// How long the agent may take to list the disk after the last change (or its start).
constexpr auto settleLimit = std::chrono::seconds(20);
constexpr int roundsPerSeed = 3;

// The whole served tree as one fresh listing saw it, and the feed position it was read at.
struct Listing {
  std::map<std::string, V3ItemRecord> records;  // path below the served folder -> record
  V3Anchor anchor;
  ItemID rootItemID;
};

PropertyTree treeOfListing(const std::map<std::string, V3ItemRecord>& records) {
  PropertyTree tree;
  for (const auto& [path, record] : records) tree[path] = PropertyEntry{record.kind != V3ItemKind::file, record.size};
  return tree;
}

// Path -> "identifier kind size": what a phone's store would show for each item.
using IdentifiedTree = std::map<std::string, std::string>;

std::string describedItem(const ItemID& itemID, V3ItemKind kind, std::int64_t size) {
  return itemID.rawValue() + (kind == V3ItemKind::file ? " file " + std::to_string(size) : " folder");
}

IdentifiedTree identifiedTreeOf(const std::map<std::string, V3ItemRecord>& records) {
  IdentifiedTree tree;
  for (const auto& [path, record] : records)
    tree[escapedPath(path)] = describedItem(record.itemID, record.kind, record.size);
  return tree;
}

std::string differenceOf(const IdentifiedTree& expected, const IdentifiedTree& actual) {
  std::string text;
  for (const auto& [path, item] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end() || found->second != item) text += "\n    - " + path + " " + item;
  }
  for (const auto& [path, item] : actual) {
    const auto found = expected.find(path);
    if (found == expected.end() || found->second != item) text += "\n    + " + path + " " + item;
  }
  return text;
}

std::string lastLines(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t lines = 0; at > 0 && lines <= count; --at) {
    if (text[at - 1] == '\n') ++lines;
  }
  return text.substr(at);
}

// One sequence of steps against one agent, from its first start to the last settle.
class PropertyRun {
 public:
  explicit PropertyRun(std::vector<PropertyStep> steps) : steps_(std::move(steps)) {}

  // Runs every step; what went wrong first, or nothing. A problem names the step it met.
  std::optional<std::string> run() {
    for (std::size_t index = 0; index < steps_.size(); ++index) {
      current_ = index;
      const PropertyStep& step = steps_[index];
      std::optional<std::string> problem;
      try {
        switch (step.kind) {
          case StepKind::start:
            problem = start({});
            break;
          case StepKind::term:
          case StepKind::kill: {
            std::vector<PropertyStep> whileStopped;
            std::size_t next = index + 1;
            while (next < steps_.size() && steps_[next].kind != StepKind::start) whileStopped.push_back(steps_[next++]);
            if (step.kind == StepKind::kill && agent_) agent_->kill();
            problem = start(whileStopped);
            index = next;
            break;
          }
          case StepKind::settle:
            problem = settle();
            break;
          default:
            // Before the first start the steps build the first tree, which the start makes.
            if (agent_) applyStep(step);
            break;
        }
      } catch (const std::exception& error) {
        problem = std::string("the test could not make the step (a fault of the test): ") + error.what();
      }
      if (problem)
        return "at step " + std::to_string(current_ + 1) + " (" + textOf(steps_[current_]) + "): " + *problem;
    }
    return std::nullopt;
  }

  // Every step, numbered, with the one a problem met marked.
  std::string stepsText() const {
    std::string text;
    for (std::size_t index = 0; index < steps_.size(); ++index) {
      text += (index == current_ ? "  >> " : "     ") + std::to_string(index + 1) + ": " + textOf(steps_[index]) + "\n";
    }
    return text;
  }

  std::string agentLogTail() const { return agent_ ? lastLines(agent_->log(), 60) : std::string(); }
  int resets() const { return resets_; }
  int settles() const { return settles_; }

 private:
  const fs::path& served() const { return served_; }
  const fs::path& outside() const { return outside_; }

  void applyStep(const PropertyStep& step) {
    if (step.kind == StepKind::sleep) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.number));
      return;
    }
    applyToDisk(step, served(), outside());
    applyToModel(step, model_);
    lastChange_ = Clock::now();
  }

  // The first start makes the agent (the steps before it have built the first tree) and pairs
  // the phone; a later one starts the stopped agent again after `whileStopped`.
  std::optional<std::string> start(const std::vector<PropertyStep>& whileStopped) {
    if (!agent_) {
      agent_ = std::make_unique<testing::RunningAgent>([&](const testing::TemporaryFolder& home) {
        home.folder("Served");
        home.folder("Elsewhere");
        served_ = home / "Served";
        outside_ = home / "Elsewhere";
        for (std::size_t index = 0; index < current_; ++index) {
          applyToDisk(steps_[index], served_, outside_);
          applyToModel(steps_[index], model_);
        }
        return std::vector<std::string>{};
      });
      if (!agent_->ready()) return agent_->problem();
      phone_ = std::make_unique<testing::PairedPhone>(*agent_);
      if (!phone_->paired()) return phone_->problem();
      path_.set(true, "wifi-1", false, false);
      manager_ = std::make_unique<OriginRouteManager>(std::make_shared<OriginRouteCache>(), path_,
                                                      [](const std::string&, double, std::stop_token) { return true; });
      auto transport = std::make_shared<V3KeepAliveTransport>(
          V3RoutePlanner(std::make_shared<V3StaticRouteSource>(std::vector<V3RouteCandidate>{
                             V3RouteCandidate{V3RouteKind::lan, phone_->endpointConfig()}}),
                         *manager_),
          std::make_shared<V3NetworkHTTPExecutor>(*pool_), std::make_shared<DirectPairedRequestInMemorySequence>());
      client_ = std::make_unique<V3Client>(transport);
    } else {
      const bool started = agent_->restart([&] {
        for (const auto& step : whileStopped) {
          ++current_;
          applyStep(step);
        }
      });
      ++current_;  // the start itself
      if (!started) return agent_->problem();
    }
    lastChange_ = Clock::now();
    return std::nullopt;
  }

  std::vector<V3ItemRecord> listAll(const ItemID& folderID) {
    std::vector<V3ItemRecord> children;
    std::optional<V3Cursor> cursor;
    do {
      auto page = client_->list(folderID, cursor, 1000);
      children.insert(children.end(), page.items.begin(), page.items.end());
      cursor = page.nextCursor;
    } while (cursor);
    return children;
  }

  // A fresh listing of the whole tree that no change crossed (the feed position is the same before
  // and after it); nothing while the index is not ready, the agent does not answer, or it moved on.
  std::optional<Listing> quietListing() {
    try {
      const auto before = client_->hello();
      if (before.index.state != V3IndexState::ready || before.roots.size() != 1) {
        lastProblem_ = "the index is not ready";
        return std::nullopt;
      }
      Listing listing{{}, before.anchor, before.roots[0].rootItemID};
      std::vector<std::pair<ItemID, std::string>> folders{{listing.rootItemID, ""}};
      while (!folders.empty()) {
        const auto [folderID, prefix] = folders.back();
        folders.pop_back();
        for (auto& child : listAll(folderID)) {
          const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
          if (child.kind != V3ItemKind::file) folders.emplace_back(child.itemID, path);
          listing.records.emplace(path, std::move(child));
        }
      }
      if (client_->hello().anchor != before.anchor) {
        lastProblem_ = "the index changed during the listing";
        return std::nullopt;
      }
      return listing;
    } catch (const std::exception& error) {
      lastProblem_ = error.what();
      return std::nullopt;
    }
  }

  std::optional<std::string> settle() {
    ++settles_;
    PropertyTree modelled = model_;
    PropertyTree onDisk = diskTreeOf(served(), "", false);
    onDisk.merge(diskTreeOf(outside(), std::string(outsidePrefix), false));
    if (onDisk != modelled) {
      return "the steps did not leave the disk as the test modelled it (a fault of the test):" +
             differenceOf(modelled, onDisk);
    }
    std::this_thread::sleep_until(lastChange_ + quietBeforeListing);
    const auto deadline = lastChange_ + settleLimit;
    std::optional<Listing> matched;
    Clock::time_point matchedAt;
    PropertyTree disk;
    std::optional<Listing> listing;
    for (;;) {
      disk = diskTreeOf(served(), "", true);
      listing = quietListing();
      if (listing && treeOfListing(listing->records) == disk) {
        if (matched && matched->anchor == listing->anchor && Clock::now() - matchedAt >= confirmationGap) break;
        if (!matched || matched->anchor != listing->anchor) {
          matched = listing;
          matchedAt = Clock::now();
        }
      } else {
        matched.reset();
      }
      if (Clock::now() > deadline) {
        std::ostringstream text;
        text << "the listing did not come to equal the disk within "
             << std::chrono::duration_cast<std::chrono::seconds>(settleLimit).count()
             << " s of the last change; - on disk only, + listed only:";
        if (listing) {
          text << differenceOf(disk, treeOfListing(listing->records));
        } else {
          text << " no listing: " << lastProblem_;
        }
        return text.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::optional<std::string> problem;
    try {
      if (lastSettled_) problem = replayedFeedProblem(*lastSettled_, *listing);
    } catch (const std::exception& error) {
      problem = std::string("the change feed could not be replayed: ") + error.what();
    }
    lastSettled_ = listing;
    return problem;
  }

  // The items a phone knows, by identifier: where each one is and what it is.
  struct Known {
    std::optional<ItemID> parentID;
    std::string name;
    V3ItemKind kind = V3ItemKind::file;
    std::int64_t size = 0;
  };
  using Model = std::unordered_map<ItemID, Known>;

  static void forget(Model& model, const ItemID& itemID) {
    model.erase(itemID);
    std::vector<ItemID> children;
    for (const auto& [childID, known] : model) {
      if (known.parentID == itemID) children.push_back(childID);
    }
    for (const auto& child : children) forget(model, child);
  }

  // A folder new to the phone is enumerated, with every folder below (the feed carries no record
  // for a new folder's children). A folder the agent no longer knows is dropped, as a phone's store
  // drops it; whatever that hides shows in the comparison with the fresh listing.
  void enumerate(Model& model, const ItemID& folderID) {
    std::vector<V3ItemRecord> children;
    try {
      children = listAll(folderID);
    } catch (const V3Error& error) {
      if (error.code != V3ErrorCode::notFound) throw;
      forget(model, folderID);
      return;
    }
    for (const auto& child : children) {
      const bool known = model.contains(child.itemID);
      model[child.itemID] = Known{child.parentID, child.name, child.kind, child.size};
      if (!known && child.kind != V3ItemKind::file) enumerate(model, child.itemID);
    }
  }

  // One change applied as a phone's store applies it; a folded burst is answered by listing that
  // folder again.
  void apply(Model& model, const V3Change& change) {
    switch (change.op) {
      case V3ChangeOp::created:
      case V3ChangeOp::updated:
      case V3ChangeOp::moved: {
        if (!change.item)
          throw std::runtime_error("a " + std::string(rawValue(change.op)) + " change without its item");
        const bool known = model.contains(change.itemID);
        model[change.itemID] = Known{change.item->parentID, change.item->name, change.item->kind, change.item->size};
        if (!known && change.item->kind != V3ItemKind::file) enumerate(model, change.itemID);
        break;
      }
      case V3ChangeOp::deleted:
        forget(model, change.itemID);
        break;
      case V3ChangeOp::folderChanged: {
        std::vector<ItemID> stale;
        for (const auto& [childID, known] : model) {
          if (known.parentID == change.itemID) stale.push_back(childID);
        }
        for (const auto& child : stale) forget(model, child);
        enumerate(model, change.itemID);
        break;
      }
    }
  }

  static IdentifiedTree replayedTreeOf(const Model& model, const ItemID& rootItemID) {
    IdentifiedTree tree;
    std::unordered_map<ItemID, std::vector<ItemID>> childrenByParent;
    for (const auto& [itemID, known] : model) {
      if (known.parentID) childrenByParent[*known.parentID].push_back(itemID);
    }
    std::function<void(const ItemID&, const std::string&, int)> walk = [&](const ItemID& folderID,
                                                                           const std::string& prefix, int depth) {
      if (depth > 64) return;  // a cycle in what the feed said
      for (const auto& itemID : childrenByParent[folderID]) {
        const Known& known = model.at(itemID);
        const std::string path = prefix.empty() ? known.name : prefix + "/" + known.name;
        tree[escapedPath(path)] = describedItem(itemID, known.kind, known.size);
        if (known.kind != V3ItemKind::file) walk(itemID, path, depth + 1);
      }
    };
    walk(rootItemID, "", 0);
    return tree;
  }

  // The feed since `before` replayed over what `before` listed must give what `after` lists.
  std::optional<std::string> replayedFeedProblem(const Listing& before, const Listing& after) {
    Model model;
    for (const auto& [path, record] : before.records) {
      model[record.itemID] = Known{record.parentID, record.name, record.kind, record.size};
    }
    V3Anchor anchor = before.anchor;
    std::string changesText;
    for (int request = 0; request < 100; ++request) {
      const auto answer = client_->changes(anchor, 2000);
      if (answer.reset) {
        // A phone lists everything again after a reset: nothing to replay. Counted, so that a
        // run where most feeds reset says so.
        ++resets_;
        return std::nullopt;
      }
      for (const auto& change : answer.changes) {
        changesText += "\n    " + std::string(rawValue(change.op)) + " " + change.itemID.rawValue() +
                       (change.item ? " " + escapedPath(change.item->name) : std::string());
        apply(model, change);
      }
      anchor = answer.anchor;
      if (!answer.moreComing) break;
    }
    const auto replayed = replayedTreeOf(model, after.rootItemID);
    const auto listed = identifiedTreeOf(after.records);
    if (replayed == listed) return std::nullopt;
    return "the change feed replayed since the last settle differs from a fresh listing; - listed only, + replayed "
           "only:" +
           differenceOf(listed, replayed) + "\n  the changes:" + changesText;
  }

  std::vector<PropertyStep> steps_;
  std::size_t current_ = 0;
  PropertyTree model_;
  fs::path served_;
  fs::path outside_;
  Clock::time_point lastChange_ = Clock::now();
  std::optional<Listing> lastSettled_;
  std::string lastProblem_;
  int resets_ = 0;
  int settles_ = 0;

  std::unique_ptr<testing::RunningAgent> agent_;
  std::unique_ptr<testing::PairedPhone> phone_;
  ManualNetworkPathSource path_;
  std::unique_ptr<OriginRouteManager> manager_;
  std::shared_ptr<DirectLanKeepAlivePool> pool_ = DirectLanKeepAlivePool::make();
  std::unique_ptr<V3Client> client_;
};

struct PropertySequence {
  std::string name;
  std::function<std::vector<PropertyStep>()> steps;
};

std::ostream& operator<<(std::ostream& out, const PropertySequence& sequence) { return out << sequence.name; }

// The seeds to run: those of KESTROVA_INDEX_PROPERTY_SEEDS ("first:count") or the fixed ones; or,
// with KESTROVA_INDEX_PROPERTY_STEPS set, only the steps given there.
std::vector<PropertySequence> seededSequences() {
  if (const char* given = std::getenv("KESTROVA_INDEX_PROPERTY_STEPS"); given != nullptr && *given != '\0') {
    const std::string text = given[0] == '@' ? testing::readFile(given + 1) : std::string(given);
    return {{"GivenSteps", [text] { return parseSteps(text); }}};
  }
  std::uint64_t first = 1;
  std::uint64_t count = 4;
  if (const char* range = std::getenv("KESTROVA_INDEX_PROPERTY_SEEDS"); range != nullptr && *range != '\0') {
    const std::string text = range;
    const auto colon = text.find(':');
    first = std::stoull(text.substr(0, colon));
    count = colon == std::string::npos ? 1 : std::stoull(text.substr(colon + 1));
  }
  std::vector<PropertySequence> sequences;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    sequences.push_back(
        {"Seed" + std::to_string(seed), [seed] { return PropertySequenceGenerator(seed).sequence(roundsPerSeed); }});
  }
  return sequences;
}

class IndexPropertyWithAgentTest : public ::testing::TestWithParam<PropertySequence> {};

TEST_P(IndexPropertyWithAgentTest, ListingAndReplayedFeedEqualTheDiskOnceQuiet) {
  const auto started = Clock::now();
  PropertyRun run(GetParam().steps());
  const auto problem = run.run();
  std::cout << "[          ] " << GetParam().name << ": " << run.settles() << " settles, " << run.resets()
            << " feed resets, " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms\n";
  if (problem) {
    ADD_FAILURE() << GetParam().name << " " << *problem
                  << "\n  the steps (KESTROVA_INDEX_PROPERTY_STEPS runs them again):\n"
                  << run.stepsText() << "  the agent's output, last lines:\n"
                  << run.agentLogTail();
  }
}

PropertySequence written(std::string name, std::string text) {
  return {std::move(name), [text] { return parseSteps(text); }};
}

// Sequences cut down from what the seeds found; each failed on the index that first met them.
const PropertySequence foundSequences[] = {
    written("FolderRenamedThenFileMadeInside",
            "mkdir alpha; write alpha/x 3; start; settle; mv alpha beta; write beta/y 4; settle"),
    written("FolderRenamedInCaseOnlyThenFileMadeInside",
            "mkdir alpha; write alpha/x 3; start; settle; mv alpha Alpha; write Alpha/y 4; settle"),
    written("FileMadeThenAncestorRenamed",
            "mkdir a; mkdir a/b; write a/b/x 3; start; settle; write a/b/y 4; mv a z; settle"),
    written("SubfolderRenamedThenParentRenamed",
            "mkdir a; mkdir a/b; write a/b/x 3; start; settle; mv a/b a/c; mv a z; settle"),
    written("SubfolderReplacedThenParentRenamed",
            "mkdir p; mkdir p/s; write p/s/x 3; start; settle; mv p/s ~/old; mkdir p/s; write p/s/n 5; mv p q; settle"),
    written("FolderRenamedAndChangedWhileKilled",
            "mkdir a; write a/x 3; start; settle; kill; mv a b; write b/y 4; start; settle"),
    written("FolderRenamedAndChangedJustBeforeAKill",
            "mkdir a; write a/x 3; start; settle; mv a b; write b/y 4; kill; start; settle"),
    written("FileRenamedToItsOtherUnicodeForm",
            "write R\\xc3\\xa9sum\\xc3\\xa9.txt 10; start; settle; mv R\\xc3\\xa9sum\\xc3\\xa9.txt "
            "Re\\xcc\\x81sume\\xcc\\x81.txt; settle"),
    written("FolderMovedAwayAndMadeAgainThenChangedInside",
            "mkdir t; mkdir t/m; write t/m/B 5; start; settle; mv t ~/r; mkdir t; mkdir t/m; write t/m/B 9; sleep 700; "
            "rm t/m/B; write t/m/I 4; settle"),
    written("FolderMovedIntoItsSubfolderThatMovedOutFirst",
            "mkdir O; mkdir O/d; mkdir O/c; write O/c/n 5; write O/d/x 3; start; settle; mv O/d d; mv O d/O; "
            "write d/O/c/n 35; write d/O/c/m 7; settle"),
};

INSTANTIATE_TEST_SUITE_P(Found, IndexPropertyWithAgentTest, ::testing::ValuesIn(foundSequences),
                         [](const ::testing::TestParamInfo<PropertySequence>& tested) { return tested.param.name; });

INSTANTIATE_TEST_SUITE_P(Seeds, IndexPropertyWithAgentTest, ::testing::ValuesIn(seededSequences()),
                         [](const ::testing::TestParamInfo<PropertySequence>& tested) { return tested.param.name; });

}  // namespace index_property_with_agent_test
}  // namespace kestrova
