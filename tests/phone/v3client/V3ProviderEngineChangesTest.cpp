/*
 * Checks how the provider engine turns the store's change log into batches of updated and deleted
 * items. A test usually takes an anchor with currentAnchor, appends log entries, then calls
 * enumerateChanges from that anchor, so the anchor has to be taken before the entries it should
 * report. Other tests cover the byte form of anchors, the anchors that must be answered as
 * expired, and legacy anchor bytes known to the store. The engines talk to an in-memory index
 * through a loopback transport.
 */
#include <gtest/gtest.h>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3LoopbackTransport.h"
#include "core/v3/V3ListRequest.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "ObservedProviderStore.h"
#include "V3ClientTestSupport.h"

namespace kestrova {
namespace v3_provider_engine_changes_test {

using v3clienttest::failureOf;
using v3clienttest::ObservedProviderStore;
using Kind = ProviderFPChange::Kind;

// Copies the characters as they are, so a row can hold bytes that are not valid text, such as
// \xff.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Besides the digits the reader accepts one ending, -multiroot, and drops it:
// snapshot-change-7-multiroot reads as 7.
TEST(V3ProviderSyncAnchor, ReadsOnlyThePrefixFollowedByDecimalDigits) {
  struct Case {
    std::string text;
    // Empty when the text must be refused as a whole; there is no partial reading.
    std::optional<std::int64_t> seq;
  };
  // Leading zeros are allowed, so 007 reads as 7, but signs, blanks, a trailing newline and
  // letters are refused. 9223372036854775807 is the largest 64-bit signed value and is read; one
  // more is refused instead of wrapping round. The -multiroot ending does not stand in for missing
  // digits.
  const Case cases[] = {
      {"snapshot-change-42", 42},
      {"snapshot-change-007", 7},
      {"snapshot-change-7-multiroot", 7},
      {"snapshot-change-0", 0},
      {"snapshot-change-9223372036854775807", 9223372036854775807},
      {"snapshot-change-", std::nullopt},
      {"snapshot-change--multiroot", std::nullopt},
      {"snapshot-change--1", std::nullopt},
      {"snapshot-change-+1", std::nullopt},
      {"snapshot-change- 1", std::nullopt},
      {"snapshot-change-1\n", std::nullopt},
      {"snapshot-change-1a", std::nullopt},
      {"snapshot-change-12345678901234567890", std::nullopt},
      {"snapshot-change-9223372036854775808", std::nullopt},
      {"Snapshot-change-1", std::nullopt},
      {"snapshot-change-\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto anchor = V3ProviderSyncAnchor::fromData(bytes(c.text));
    EXPECT_EQ(anchor ? std::optional(anchor->seq) : std::nullopt, c.seq) << c.text;
  }
  EXPECT_EQ(V3ProviderSyncAnchor{42}.data(), bytes("snapshot-change-42"));
  // What data writes, fromData must read back to the same anchor, or an anchor handed out could
  // not be used again.
  EXPECT_EQ(V3ProviderSyncAnchor::fromData(V3ProviderSyncAnchor{1234567}.data()), V3ProviderSyncAnchor{1234567});
}

// An engine over an SQLite store whose change log the test writes entry by entry.
struct EngineChanges : ::testing::Test {
  // The order of these members matters: the engine's initializer uses both store and index, and
  // root reads index, so they must be declared first.
  std::shared_ptr<InMemoryAgentItemIndex> index = doublestest::makeIndex();
  std::shared_ptr<ObservedProviderStore> store = std::make_shared<ObservedProviderStore>();
  std::unique_ptr<V3ProviderEngine> engine = engineOver(store);
  V3Root root = index->hello().roots.front();

  // Varies the store alone. Engines made here share the fixture's index through their own loopback
  // transports.
  std::unique_ptr<V3ProviderEngine> engineOver(std::shared_ptr<ProviderLocalIndex> over) {
    V3ProviderEngine::Setup setup;
    setup.store = std::move(over);
    setup.client = V3Client(std::make_shared<V3LoopbackTransport>(index), "ios-test");
    return std::make_unique<V3ProviderEngine>(std::move(setup));
  }
  // The item ID is "item-" plus the name, so tests can write ItemID("item-a") for file("a"). The
  // record is only built here; storing it is up to the caller.
  V3ItemRecord file(const std::string& name) const {
    return V3ItemRecord{.itemID = ItemID("item-" + name),
                        .parentID = root.rootItemID,
                        .rootID = root.rootID,
                        .name = name,
                        .kind = V3ItemKind::file,
                        .size = 1,
                        .modifiedAt = 0,
                        .contentHash = std::nullopt,
                        .generation = 1,
                        .seq = 1,
                        .childCount = std::nullopt,
                        .folderVersion = std::nullopt};
  }
  // Keeps the order of the batch, so comparing the names also checks the order of the updates.
  static std::vector<std::string> names(const V3ChangeBatch& batch) {
    std::vector<std::string> result;
    for (const auto& item : batch.updated) result.push_back(item.record.name);
    return result;
  }
};

TEST_F(EngineChanges, EachItemIsReportedOnceAsItsLastEntrySaysAndAsTheStoreHoldsIt) {
  store->upsertKnown({file("kept"), file("gone"), file("back")});
  // Taken after the records are stored, so whatever storing them logged lies before the range
  // under test.
  const V3ProviderSyncAnchor start = engine->currentAnchor();
  // The last entry decides: gone ends deleted, back ends updated, and kept, named twice, is
  // reported once. item-never-stored ends as an update, but the store has no record to hand out,
  // so it is reported deleted. The order follows first mention: kept comes before back although
  // its last entry is later.
  store->appendFPChanges({{ItemID("item-kept"), Kind::updated},
                          {ItemID("item-gone"), Kind::updated},
                          {ItemID("item-back"), Kind::deleted},
                          {ItemID("item-gone"), Kind::deleted},
                          {ItemID("item-back"), Kind::updated},
                          {ItemID("item-never-stored"), Kind::updated},
                          {ItemID("item-kept"), Kind::updated}});
  const V3ChangeBatch batch = engine->enumerateChanges(start, 100);
  EXPECT_EQ(names(batch), (std::vector<std::string>{"kept", "back"}));
  EXPECT_EQ(batch.deleted, (std::vector<ItemID>{ItemID("item-gone"), ItemID("item-never-stored")}));
  EXPECT_EQ(batch.anchor, engine->currentAnchor());
  EXPECT_FALSE(batch.moreComing);

  // From the newest anchor there is nothing to report, and the same anchor comes back.
  const V3ChangeBatch none = engine->enumerateChanges(engine->currentAnchor(), 100);
  EXPECT_EQ(none, (V3ChangeBatch{{}, {}, engine->currentAnchor(), false}));

  // A limit of 0 still serves one entry. Otherwise the anchor would stand still while more is
  // coming, and a caller looping on moreComing would never finish.
  const V3ChangeBatch one = engine->enumerateChanges(start, 0);
  EXPECT_EQ(one.anchor, V3ProviderSyncAnchor{start.seq + 1});
  EXPECT_TRUE(one.moreComing);
  EXPECT_EQ(names(one), (std::vector<std::string>{"kept"}));
}

// With a single root, updates of its own folder are left out of the batch, while its deletion is
// reported.
TEST_F(EngineChanges, TheSingleRootsOwnFolderIsReportedOnlyWhenItGoes) {
  store->setRoots({root}, 1);
  store->upsertKnown({file("a")});
  const V3ProviderSyncAnchor start = engine->currentAnchor();
  store->appendFPChanges({{root.rootItemID, Kind::updated}, {root.rootItemID, Kind::updated}});
  const V3ChangeBatch suppressed = engine->enumerateChanges(start, 100);
  EXPECT_TRUE(suppressed.updated.empty());
  EXPECT_TRUE(suppressed.deleted.empty());
  EXPECT_EQ(suppressed.anchor, engine->currentAnchor()) << "the anchor still moves on";

  const V3ProviderSyncAnchor before = engine->currentAnchor();
  // The folder is expected as deleted although an update follows the deletion, so the update of
  // the root must not cancel or hide it. The ordinary item behind it is still reported.
  store->appendFPChanges({{root.rootItemID, Kind::deleted}, {root.rootItemID, Kind::updated}, {ItemID("item-a"), Kind::updated}});
  const V3ChangeBatch gone = engine->enumerateChanges(before, 100);
  EXPECT_EQ(gone.deleted, std::vector<ItemID>{root.rootItemID});
  EXPECT_EQ(names(gone), std::vector<std::string>{"a"});
}

TEST_F(EngineChanges, AnchorsTheLogCannotServeAreExpired) {
  store->upsertKnown({file("a"), file("b"), file("c")});
  const V3EngineError expired(V3EngineError::Case::syncAnchorExpired);
  // Gives the engine error the call threw, or nullopt when the anchor was served.
  const auto expiredFrom = [&](std::optional<V3ProviderSyncAnchor> anchor) {
    return failureOf<V3EngineError>([&] { engine->enumerateChanges(anchor, 10); });
  };
  EXPECT_EQ(expiredFrom(std::nullopt), expired);
  // One past the newest entry: an anchor from the future cannot come from this log, while the
  // newest anchor itself is still served.
  EXPECT_EQ(expiredFrom(V3ProviderSyncAnchor{engine->currentAnchor().seq + 1}), expired);
  EXPECT_EQ(expiredFrom(engine->currentAnchor()), std::nullopt);
  EXPECT_EQ(failureOf<V3EngineError>([&] { engine->enumerateChanges(bytes("not an anchor"), 10); }), expired);

  // A log trimmed past the anchor.
  auto trimmed = std::make_shared<InMemoryProviderLocalIndex>();
  // Set before the records are stored, so the three of them already run into the retention of 1
  // and anchor 0 falls behind what the log keeps.
  trimmed->setFPRetention(1);
  auto overTrimmed = engineOver(trimmed);
  trimmed->upsertKnown({file("a"), file("b"), file("c")});
  EXPECT_EQ(failureOf<V3EngineError>([&] { overTrimmed->enumerateChanges(V3ProviderSyncAnchor{0}, 10); }), expired);
}

TEST_F(EngineChanges, AFlatteningChangeTheStoreCannotLogExpiresEveryEarlierAnchor) {
  auto plain = std::make_shared<InMemoryProviderLocalIndex>();
  auto twoRoots = doublestest::makeIndex({"A", "B"});
  V3ProviderEngine::Setup setup;
  setup.store = plain;
  V3HelloResponse answer = twoRoots->hello();
  V3LoopbackTransport agent(twoRoots);
  // Answers hello from the variable answer and passes the other routes to the real loopback. Both
  // are captured by reference: later edits of answer show up in the next hello, and both must
  // outlive the engine, as their earlier declaration ensures.
  auto transport = std::make_shared<v3clienttest::RecordingTransport>([&](V3Route route, ByteView body, std::stop_token) {
    return route == V3Route::hello ? v3clienttest::answerWith(answer) : agent.respond(route, body);
  });
  setup.client = V3Client(transport, "ios-test");
  V3ProviderEngine over(std::move(setup));
  // The first hello shows one root; the second root is put back below, which is the change under
  // test.
  answer.roots.erase(answer.roots.begin() + 1, answer.roots.end());
  over.ensureHello(true);
  // Must be taken while a single root is known, since this is the anchor that the change has to
  // expire.
  const V3ProviderSyncAnchor old = over.currentAnchor();
  plain->upsertKnown({file("a")});
  answer.roots = twoRoots->hello().roots;
  over.ensureHello(true);
  ASSERT_TRUE(over.anchorsExpireBelow().has_value());
  EXPECT_EQ(failureOf<V3EngineError>([&] { over.enumerateChanges(old, 10); }),
            V3EngineError(V3EngineError::Case::syncAnchorExpired));
  // The current anchor must stay usable, or a caller that starts over after the expiry would be
  // told to start over again.
  EXPECT_NO_THROW(over.enumerateChanges(over.currentAnchor(), 10));
}

TEST_F(EngineChanges, TheStoresLegacyAnchorBytesResolveToTheirSequence) {
  // Pairs the exact legacy bytes with the sequence they stand for, here 5.
  store->legacyAnchor = ProviderLegacySnapshotAnchor{bytes("legacy-token-1"), 5};
  EXPECT_EQ(engine->resolveAnchor(bytes("legacy-token-1")), V3ProviderSyncAnchor{5});
  EXPECT_EQ(engine->resolveAnchor(bytes("legacy-token-2")), std::nullopt);
  EXPECT_EQ(engine->resolveAnchor(bytes("snapshot-change-3")), V3ProviderSyncAnchor{3});
  // Once the store drops the pair, the same bytes resolve to nothing, so the engine must not
  // remember an earlier answer.
  store->legacyAnchor.reset();
  EXPECT_EQ(engine->resolveAnchor(bytes("legacy-token-1")), std::nullopt);
}

}  // namespace v3_provider_engine_changes_test
}  // namespace kestrova
