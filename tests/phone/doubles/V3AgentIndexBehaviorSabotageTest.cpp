/*
 * Proves that the shared behaviour suite can detect broken indexes, by running it against one with
 * a single planted fault. `runWith` gives the suite a factory for drivers; a driver exposes a
 * wrapper that bends certain answers and sends seeding and mutations straight to the real
 * in-memory driver. The tests then look for the failure of the matching check and its message,
 * confirm that no fault means no failures, and cover factories that throw.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryAgentItemIndexDriver.h"
#include "phone/doubles/V3AgentIndexBehaviorSuite.h"

namespace kestrova {
namespace v3_agent_index_behavior_sabotage_test {

// One broken rule, planted in front of a sound in-memory index.
enum class Fault { none, listLimitOffByOne, duplicateChanges, changesBudgetIgnored, foldAtThreshold };

// Keeps a reference to the inner index and does not own it, so the inner one must outlive the
// wrapper. Methods without a planted fault pass their arguments and answers through unchanged.
class SabotagedIndex final : public AgentItemIndex {
 public:
  SabotagedIndex(AgentItemIndex& inner, Fault fault) : inner_(inner), fault_(fault) {}

  V3HelloResponse hello() override { return inner_.hello(); }
  V3ListResponse list(const V3ListRequest& request, std::int64_t budget) override {
    auto widened = request;
    // A listing asked for 2 children may now return 3. The change is made on a copy, since the
    // request itself is const.
    if (fault_ == Fault::listLimitOffByOne) widened.limit += 1;
    return inner_.list(widened, budget);
  }
  V3ItemsResponse items(const V3ItemsRequest& request, std::int64_t budget) override {
    return inner_.items(request, budget);
  }
  V3ChangesResponse changes(const V3ChangesRequest& request, std::int64_t budget) override {
    // The largest possible budget means that the inner index has no byte limit left to cut its
    // answer by.
    if (fault_ == Fault::changesBudgetIgnored) budget = std::numeric_limits<std::int64_t>::max();
    auto answer = inner_.changes(request, budget);
    if (fault_ == Fault::duplicateChanges) {
      std::vector<V3Change> doubled;
      // The two copies stay side by side, so [b, a] becomes [b, b, a, a]. The seqs still never
      // fall, which leaves repetition as the broken rule.
      for (const auto& change : answer.changes) doubled.insert(doubled.end(), 2, change);
      answer.changes = doubled;
    }
    return answer;
  }
  V3RevalidateResponse revalidate(const V3RevalidateRequest& request) override { return inner_.revalidate(request); }
  V3SearchResponse search(const V3SearchRequest& request, std::int64_t budget) override {
    return inner_.search(request, budget);
  }
  std::filesystem::path originURL(const ItemID& itemID) override { return inner_.originURL(itemID); }

 protected:
  void runLocked(const std::vector<ItemID>& folders, const std::function<void(AgentIndexMutation&)>& body) override {
    // The body runs inside the inner index's own mutation, so its effects land in the state that
    // later reads see.
    inner_.mutate(folders, body);
  }

 private:
  AgentItemIndex& inner_;
  Fault fault_;
};

// `inner_` has to be declared before `index_`, because `index_` is built from a reference to the
// index held inside it. A new driver starts on a fresh index, so nothing carries over between
// runs.
class SabotagedDriver final : public AgentItemIndexBehaviorDriver {
 public:
  explicit SabotagedDriver(Fault fault) : inner_(doublestest::makeIndex()), index_(inner_.fake(), fault), fault_(fault) {
    if (fault == Fault::foldAtThreshold) inner_.fake().setBurstThreshold(inner_.burstThreshold() - 1);
  }

  AgentItemIndex& index() override { return index_; }
  // For the folding fault the suite is told a higher threshold than the index was set to. A batch
  // of exactly the reported size is then already over the real one and folds, which the rule
  // forbids.
  int burstThreshold() const override { return inner_.burstThreshold() + (fault_ == Fault::foldAtThreshold ? 1 : 0); }
  std::vector<ItemID> seed(const ItemID& parent, const std::vector<std::string>& names, V3ItemKind kind) override {
    return inner_.seed(parent, names, kind);
  }
  std::vector<ItemID> originBatch(const std::vector<V3OriginOp>& ops) override { return inner_.originBatch(ops); }
  V3MutationEffect apiCreate(const ItemID& parent, const std::string& name, V3ItemKind kind) override {
    return inner_.apiCreate(parent, name, kind);
  }
  V3MutationEffect apiMove(const ItemID& itemID, const ItemID& to, const std::string& name) override {
    return inner_.apiMove(itemID, to, name);
  }
  V3MutationEffect apiDelete(const ItemID& itemID) override { return inner_.apiDelete(itemID); }
  void compactJournal(std::int64_t floor) override { inner_.compactJournal(floor); }

 private:
  InMemoryAgentItemIndexDriver inner_;
  SabotagedIndex index_;
  Fault fault_;
};

std::vector<V3BehaviorFailure> runWith(Fault fault) {
  return V3AgentIndexBehaviorSuite::run([fault] { return std::make_shared<SabotagedDriver>(fault); });
}

TEST(V3AgentIndexBehaviorSabotage, EachPlantedFaultFailsItsCheckWithItsMessage) {
  struct Case {
    Fault fault;
    std::string check;
    std::string messagePrefix;
  };
  const Case cases[] = {
      {Fault::listLimitOffByOne, "listPagesEveryChildOnceInKeysetOrder", "page above limit"},
      {Fault::duplicateChanges, "changesDeduplicatedAscendingBounded", "one record per item, ascending seq: [item-"},
      {Fault::changesBudgetIgnored, "changesRespectPlaintextBudget", "budget ignored (20)"},
      {Fault::foldAtThreshold, "burstFoldsIntoFolderChanged", "threshold itself must not fold"},
  };
  // Looks up the expected check by name and ignores the rest, since one fault may break several
  // checks. Messages are compared by prefix because one of them continues with generated
  // identifiers.
  for (const auto& c : cases) {
    const auto failures = runWith(c.fault);
    const auto named = std::find_if(failures.begin(), failures.end(),
                                    [&](const V3BehaviorFailure& failure) { return failure.check == c.check; });
    ASSERT_NE(named, failures.end()) << c.check;
    EXPECT_TRUE(named->message.starts_with(c.messagePrefix)) << named->description();
  }
  // The control run: without a fault the wrapper passes the whole suite, so the failures above
  // come from the faults and not from the wrapping.
  EXPECT_EQ(runWith(Fault::none), std::vector<V3BehaviorFailure>{});
}

TEST(V3AgentIndexBehaviorSabotage, DuplicatedChangesAreNamedInAnswerOrder) {
  const auto failures = runWith(Fault::duplicateChanges);
  const auto named = std::find_if(failures.begin(), failures.end(), [](const V3BehaviorFailure& failure) {
    return failure.check == "changesDeduplicatedAscendingBounded";
  });
  ASSERT_NE(named, failures.end());
  // b's create, then a's update, each answered twice: [b, b, a, a].
  const std::string prefix = "one record per item, ascending seq: [";
  // Must hold before the text is cut: the length below subtracts the prefix and the closing
  // bracket, and would be wrong for a message of another shape.
  ASSERT_TRUE(named->message.starts_with(prefix) && named->message.ends_with("]")) << named->message;
  std::vector<std::string> listed;
  std::stringstream inner(named->message.substr(prefix.size(), named->message.size() - prefix.size() - 1));
  // Splitting "b, b, a, a" at commas leaves a leading space on all parts but the first, which is
  // removed before comparing.
  for (std::string id; std::getline(inner, id, ',');) listed.push_back(id.starts_with(" ") ? id.substr(1) : id);
  ASSERT_EQ(listed.size(), 4u) << named->message;
  EXPECT_TRUE(listed[0] == listed[1] && listed[2] == listed[3] && listed[0] != listed[2]) << named->message;
}

TEST(V3AgentIndexBehaviorSabotage, AFactoryThatThrowsFailsEveryCheck) {
  struct Case {
    std::function<std::shared_ptr<AgentItemIndexBehaviorDriver>()> factory;
    std::string message;
  };
  // The lambdas need their explicit return type: with nothing but a throw inside, it would be
  // deduced as void and would not convert to the factory type. A behaviour failure keeps its
  // message as it is, while other exceptions gain the "unexpected error" prefix.
  const Case cases[] = {
      {[]() -> std::shared_ptr<AgentItemIndexBehaviorDriver> { throw V3BehaviorFailure("no index today"); },
       "no index today"},
      {[]() -> std::shared_ptr<AgentItemIndexBehaviorDriver> { throw std::runtime_error("disk full"); },
       "unexpected error disk full"},
      {[]() -> std::shared_ptr<AgentItemIndexBehaviorDriver> { throw V3Error(V3ErrorCode::diskLow); },
       "unexpected error V3Error(diskLow)"},
  };
  for (const auto& c : cases) {
    const auto failures = V3AgentIndexBehaviorSuite::run(c.factory);
    // 22 is the number of checks in the suite, so adding or removing one means updating it here.
    // The first and last names pin the order in which failures are reported.
    ASSERT_EQ(failures.size(), 22u) << c.message;
    for (const auto& failure : failures) EXPECT_EQ(failure.message, c.message) << failure.check;
    EXPECT_EQ(failures.front().check, "helloShape");
    EXPECT_EQ(failures.back().check, "truncatedCursorAdvancesPastSharedPrefix");
  }
}

}  // namespace v3_agent_index_behavior_sabotage_test
}  // namespace kestrova
