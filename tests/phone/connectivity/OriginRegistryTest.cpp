/*
 * Checks the registry of paired computers: which scope a new pairing gets, how records are stored
 * and ordered, and how an older single pairing is taken over. Tests use a new registry object for
 * each call, so results pass through the stored defaults and not through one object's memory.
 * scopeForPairing() only proposes a scope; upsert() must store a record before the name counts as
 * taken. Some tests write to the same defaults suite directly to plant old or damaged data.
 */
#include "phone/connectivity/OriginRegistry.h"

#include <gtest/gtest.h>

#include "support/TemporaryFolder.h"

namespace kestrova {
namespace origin_registry_test {

constexpr const char* appGroup = "group.com.example.test";

Date at(double seconds) { return *dates::fromSecondsSince2001(seconds); }

class OriginRegistryTest : public ::testing::Test {
 protected:
  // Both folders lie under the temporary home, so the tests stay away from the real user's
  // defaults.
  UserDefaultsFolders folders() const { return {home_ / "config", home_ / "data"}; }
  std::shared_ptr<UserDefaults> suite() const { return UserDefaults::suite(appGroup, folders()); }
  OriginRegistry registry() const { return *OriginRegistry::appGroup(appGroup, folders()); }

  // Stores a record without a stated kind. The moment matters because it decides the record's
  // place in the list.
  void add(const std::string& domain, const std::string& deviceID, double addedAt) {
    registry().upsert(OriginRecord::make(domain, deviceID, "Computer " + deviceID, std::nullopt, at(addedAt)));
  }
  std::vector<std::string> domains() const {
    std::vector<std::string> names;
    for (const auto& record : registry().records()) names.push_back(record.domainIdentifier);
    return names;
  }

  testing::TemporaryFolder home_;
};

TEST_F(OriginRegistryTest, TheFirstComputerIsLegacyAndFurtherOnesGetUniqueScopes) {
  EXPECT_TRUE(registry().records().empty());
  EXPECT_EQ(registry().scopeForPairing("anything").domainIdentifier, "personal-mac");
  // Even an empty registry reports one scope, the legacy one.
  EXPECT_EQ(registry().scopes(), (std::vector<OriginScope>{{"personal-mac", appGroup}}));

  add("personal-mac", "mac-A", 10);
  // A known device gets its own scope back. An unknown one gets "origin-" and its identifier, as
  // "personal-mac" is now taken.
  EXPECT_EQ(registry().scopeForPairing("mac-A").domainIdentifier, "personal-mac");
  EXPECT_EQ(registry().scopeForPairing("mac-B").domainIdentifier, "origin-mac-B");

  add("origin-mac-B", "mac-B", 20);
  // The space is cleaned to a hyphen, so "mac B" collides with "mac-B" and is numbered from 2.
  // "mac.B" below cleans to the same text and gets 3.
  EXPECT_EQ(registry().scopeForPairing("mac B").domainIdentifier, "origin-mac-B-2");
  add("origin-mac-B-2", "mac B", 30);
  EXPECT_EQ(registry().scopeForPairing("mac.B").domainIdentifier, "origin-mac-B-3");
  // An empty identifier never matches a record; its suffix is cleaned on its own.
  EXPECT_EQ(registry().scopeForPairing("").domainIdentifier, "origin-computer");
  add("origin-computer", "", 40);
  // The number is joined to the raw empty identifier before cleaning. The suffix is then "-2" and
  // not empty, so the word "computer" does not appear again.
  EXPECT_EQ(registry().scopeForPairing("").domainIdentifier, "origin--2");

  EXPECT_EQ(registry().scopes().size(), 4u);
  EXPECT_EQ(registry().scopes()[1], (OriginScope{"origin-mac-B", appGroup}));
}

TEST_F(OriginRegistryTest, FiveComputersAreTheLimitButKnownOnesKeepTheirScope) {
  add("personal-mac", "mac-0", 1);
  for (int index = 1; index < 5; ++index) {
    add("origin-mac-" + std::to_string(index), "mac-" + std::to_string(index), index + 1);
  }
  // A try block is used because both the error value and its text are checked.
  try {
    registry().scopeForPairing("mac-new");
    FAIL() << "a sixth computer was accepted";
  } catch (const OriginRegistryError& error) {
    EXPECT_EQ(error, OriginRegistryError::tooManyOrigins(5));
    EXPECT_STREQ(error.what(), "This iPhone is already connected to 5 computers. Disconnect one first.");
  }
  // Known devices are looked up before the limit is applied, so pairing again still works when the
  // registry is full.
  EXPECT_EQ(registry().scopeForPairing("mac-3").domainIdentifier, "origin-mac-3");
  add("origin-mac-6", "mac-6", 9);  // the limit lives in scopeForPairing alone
  EXPECT_EQ(registry().records().size(), 6u);
}

TEST_F(OriginRegistryTest, ALongIdentifierKeepsItsNumberedSuffixSoTheSearchEnds) {
  const std::string longID(120, 'q');
  // The legacy scope must be occupied, or the long identifier would simply be given it.
  add("personal-mac", "first", 1);
  // A suffix is cut to 96 characters. This record takes the plain cut, and the next takes 94
  // characters plus "-2", also 96, which leaves "-3" as the first free name.
  add("origin-" + std::string(96, 'q'), "other-1", 2);
  add("origin-" + std::string(94, 'q') + "-2", "other-2", 3);
  // The candidates "-2" and "-3" both survive the cut; before the mend every one was the same.
  EXPECT_EQ(registry().scopeForPairing(longID).domainIdentifier, "origin-" + std::string(94, 'q') + "-3");
  // Where the suffix fits whole, the candidates are the plain ones.
  const std::string shortID(90, 'r');
  // 90 characters plus "-2" make 92, below the cut, so nothing is lost.
  add("origin-" + shortID, "other-3", 4);
  EXPECT_EQ(registry().scopeForPairing(shortID).domainIdentifier, "origin-" + shortID + "-2");
}

TEST_F(OriginRegistryTest, RecordsReadInRegistryOrderAndABadRecordSpoilsTheList) {
  add("origin-B", "B", 10);
  add("personal-mac", "legacy", 20);
  add("origin-A", "A", 5);
  add("origin-C", "C", 10);  // same moment as B, stored after it
  // The legacy record comes first although it was added last. The others follow by moment, and the
  // equal moments of B and C keep their stored order.
  EXPECT_EQ(domains(), (std::vector<std::string>{"personal-mac", "origin-A", "origin-B", "origin-C"}));

  // upsert() replaces by domain identifier, so a new device under "origin-A" leaves the count at
  // 4.
  registry().upsert(OriginRecord::make("origin-A", "A2", "Renamed", OriginKind::pc, at(7), "gen-1"));
  const auto replaced = registry().recordForDomainIdentifier("origin-A");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->deviceID, "A2");
  EXPECT_EQ(replaced->pairingGeneration, "gen-1");
  EXPECT_EQ(registry().records().size(), 4u);
  EXPECT_EQ(registry().record("A2")->domainIdentifier, "origin-A");

  registry().remove("origin-none");
  EXPECT_EQ(registry().records().size(), 4u);
  registry().remove("origin-B");
  EXPECT_EQ(domains(), (std::vector<std::string>{"personal-mac", "origin-A", "origin-C"}));

  const std::string stored = textOf(*suite()->data("originRegistry.v1"));
  // "A2" has no PC prefix, so the stored kind is the one passed in and not one derived from the
  // identifier.
  EXPECT_NE(stored.find(R"("kind":"pc")"), std::string::npos) << stored;
  // The first record lacks its kind. The second is complete but is lost too, since the list
  // decodes as a whole or not at all.
  suite()->setData("originRegistry.v1", bytesOf(R"([{"domainIdentifier":"personal-mac","deviceID":"m",)"
                                                R"("displayName":"M","addedAt":1},{"domainIdentifier":"origin-x",)"
                                                R"("deviceID":"x","displayName":"X","kind":"mac","addedAt":2}])"));
  EXPECT_TRUE(registry().records().empty());
  EXPECT_EQ(registry().scopes().size(), 1u);
}

TEST_F(OriginRegistryTest, AnOldSingleComputerPairingBecomesTheLegacyRecordOnce) {
  EXPECT_FALSE(registry().migrateLegacyPairingIfNeeded(at(100)));
  EXPECT_FALSE(suite()->object("originRegistry.v1"));

  // A name of blanks counts as no name, even though the endpoints set next are valid.
  suite()->setString("directLanPairedMacDisplayName", "  ");
  suite()->setData("directLanEndpointCandidates", bytesOf(R"([{"kind":"lan","url":"https://10.0.0.2:8443"}])"));
  EXPECT_FALSE(registry().migrateLegacyPairingIfNeeded(at(100)));
  suite()->setString("directLanPairedMacDisplayName", " Studio PC ");
  // An empty endpoint list stops the migration just as unreadable text does.
  for (const char* endpoints : {"[]", "not json"}) {
    suite()->setData("directLanEndpointCandidates", bytesOf(endpoints));
    EXPECT_FALSE(registry().migrateLegacyPairingIfNeeded(at(100))) << endpoints;
  }
  suite()->setData("directLanEndpointCandidates", bytesOf(R"([{"kind":"lan","url":"https://10.0.0.2:8443"}])"));
  suite()->setString("directLanMacDeviceID", "PC-7");
  // Another computer's record does not block the migration. It does set the date: the migrated
  // record gets moment 40, not the 100 passed in.
  add("origin-other", "other", 40);

  const auto migrated = registry().migrateLegacyPairingIfNeeded(at(100));
  ASSERT_TRUE(migrated);
  EXPECT_EQ(*migrated, OriginRecord::make("personal-mac", "PC-7", "Studio PC", OriginKind::pc, at(40)));
  EXPECT_EQ(domains(), (std::vector<std::string>{"personal-mac", "origin-other"}));
  // The legacy record now exists, so a second run does nothing although the old keys are still
  // there.
  EXPECT_FALSE(registry().migrateLegacyPairingIfNeeded(at(200)));
  EXPECT_TRUE(suite()->object("directLanMacDeviceID"));  // the bare keys stay
}

TEST(OriginKind, FollowsThePcPrefixInAnyCase) {
  for (const char* pc : {"PC-ABC", "pc-1", "Pc-x"}) EXPECT_EQ(originKind(pc), OriginKind::pc) << pc;
  // The hyphen belongs to the prefix, which must stand at the start: "pc" alone and "mac-pc-1"
  // both fall back to mac.
  for (const char* mac : {"pcABC", "mac-pc-1", "", "pc"}) EXPECT_EQ(originKind(mac), OriginKind::mac) << mac;
}

}  // namespace origin_registry_test
}  // namespace kestrova
