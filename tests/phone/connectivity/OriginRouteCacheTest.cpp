/*
 * Checks the cache that remembers which route last worked on a network, in memory and in a JSON
 * file. remember() stores a success under a key, route() returns it while it is fresh, and
 * forget() and reset() remove entries. Callers pass the time in, so ages are exact and no test
 * waits. Many checks read the file's text or its mere existence, because when the cache writes
 * matters as much as what it holds.
 */
#include <gtest/gtest.h>

#include "phone/connectivity/OriginRouteCache.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace origin_route_cache_test {

// A whole second, so it comes back unchanged from a file that stores no fractions.
const Date t0 = dates::fromWholeSeconds(1'780'000'000);
Date at(double seconds) { return t0 + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)); }

class OriginRouteCacheTest : public ::testing::Test {
 protected:
  // Nothing in these tests creates the "group" folder; the cache has to do so on its first write.
  std::filesystem::path file() const { return folder_.path() / "group" / "origin-routes.json"; }
  // The marker keeps a missing file apart from an empty one and from an empty object.
  std::string fileText() const { return WholeFile::readIfExists(file()).value_or("<none>"); }

  testing::TemporaryFolder folder_;
};

TEST(OriginRouteCacheKey, JoinsOriginAndIdentity) {
  EXPECT_EQ(OriginRouteCache::key("net-1", std::nullopt), "net-1");
  // An empty origin counts as none, so the key does not begin with a bare "#".
  EXPECT_EQ(OriginRouteCache::key("net-1", std::string()), "net-1");
  EXPECT_EQ(OriginRouteCache::key("net-1", std::string("origin-a")), "origin-a#net-1");
}

TEST_F(OriginRouteCacheTest, RecordsLiveForTheirKindsLifetime) {
  struct Case {
    V3RouteKind kind;
    double age;
    bool answered;
  };
  // A relay lives 600 s and the other kinds 604800 s, which is seven days. The rows sit on both
  // sides of each limit and show that a record is already expired when its age equals the
  // lifetime.
  const Case cases[] = {
      {V3RouteKind::relay, 599, true},           {V3RouteKind::relay, 600, false},
      {V3RouteKind::lan, 604799, true},          {V3RouteKind::lan, 604800, false},
      {V3RouteKind::publicInternet, 604799, true}, {V3RouteKind::publicInternet, 604800, false},
      {V3RouteKind::lan, -1, false},  // dated in the future
      {V3RouteKind::lan, 0, true},
  };
  for (const auto& c : cases) {
    OriginRouteCache cache(file());
    // The cases share one file, so what the previous one left must go first.
    cache.reset();
    // At age 604800 this LAN entry has expired as well, yet it must stay in the file: route()
    // removes only the key it was asked for.
    cache.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "other", t0);
    cache.remember(c.kind, "https://mac.example:8443", "net-1", t0);
    const auto record = cache.route("net-1", at(c.age));
    EXPECT_EQ(record.has_value(), c.answered) << textOf(c.kind) << " " << c.age;
    if (!c.answered) {
      // Only the entry looked up goes, and the file is rewritten without it.
      EXPECT_EQ(fileText().find("net-1"), std::string::npos) << fileText();
      EXPECT_NE(fileText().find("\"other\""), std::string::npos);
    }
  }
}

TEST_F(OriginRouteCacheTest, WritesCompactSortedFileWithWholeSecondDatesAndReadsItBack) {
  {
    OriginRouteCache cache(file());
    // The 0.75 s are cut off, not rounded up, so the file shows the same second as the entry
    // stored at t0.
    cache.remember(V3RouteKind::relay, "https://relay.example/t/1", "origin-b#net-2", at(0.75));
    cache.remember(V3RouteKind::publicInternet, "https://203.0.113.5:8443", "net-2", t0);
  }
  // Keys are sorted, so "net-2" comes first although it was stored second. Slashes are written
  // escaped.
  EXPECT_EQ(fileText(),
            "{\"net-2\":{\"kind\":\"public\",\"succeededAt\":\"2026-05-28T20:26:40Z\",\"url\":\"https:\\/\\/203.0.113.5:8443\"},"
            "\"origin-b#net-2\":{\"kind\":\"relay\",\"succeededAt\":\"2026-05-28T20:26:40Z\",\"url\":\"https:\\/\\/relay.example\\/t\\/1\"}}");
  OriginRouteCache reread(file());
  EXPECT_EQ(reread.route("origin-b#net-2", at(1)), (OriginRouteRecord{V3RouteKind::relay, "https://relay.example/t/1", t0}));
}

TEST_F(OriginRouteCacheTest, RepeatsWithinAMinuteWriteNothing) {
  OriginRouteCache cache(file());
  cache.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", t0);
  // With the file deleted, any later write shows up because the file exists again.
  std::filesystem::remove(file());

  cache.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", at(30));
  // The minute counts in both directions: a success dated 30 s earlier is also a repeat.
  cache.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", at(-30));
  EXPECT_FALSE(std::filesystem::exists(file()));
  // A skipped repeat leaves the date alone too, so the record's lifetime still runs from t0.
  EXPECT_EQ(cache.route("net-1", at(30))->succeededAt, t0);

  // Exactly 60 s is no longer a repeat; the date moves on and the file is written.
  cache.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", at(60));
  EXPECT_EQ(cache.route("net-1", at(61))->succeededAt, at(60));
  EXPECT_TRUE(std::filesystem::exists(file()));

  // A different URL replaces the record at once, only one second after the last write. A different
  // kind does the same below.
  cache.remember(V3RouteKind::lan, "https://192.168.1.10:8443", "net-1", at(61));
  EXPECT_EQ(cache.route("net-1", at(62))->url, "https://192.168.1.10:8443");
  cache.remember(V3RouteKind::publicInternet, "https://192.168.1.10:8443", "net-1", at(62));
  EXPECT_EQ(cache.route("net-1", at(63))->kind, V3RouteKind::publicInternet);
}

TEST_F(OriginRouteCacheTest, KeepsAtMostFortyEightEntriesDroppingTheOldest) {
  OriginRouteCache cache(file());
  for (int index = 0; index < 48; ++index) {
    // Dates run backwards, from 100 for net-0 to 53 for net-47. The entry stored last is thus the
    // oldest, which separates eviction by date from eviction by insertion order.
    cache.remember(V3RouteKind::lan, "https://10.0.0.1", "net-" + std::to_string(index), at(100 - index));
  }
  cache.remember(V3RouteKind::lan, "https://10.0.0.1", "net-new", at(200));
  EXPECT_FALSE(cache.route("net-47", at(200)));  // the earliest success
  EXPECT_TRUE(cache.route("net-46", at(200)));
  EXPECT_TRUE(cache.route("net-new", at(200)));

  // A file of 60 entries (another writer's) keeps 60: one added, one removed per call.
  std::string sixty = "{";
  // Entries lie 10 s apart: index / 6 gives the minute and index % 6 the tens of seconds. Index 0
  // is 20:20:00 and index 59 is 20:29:50.
  for (int index = 0; index < 60; ++index) {
    sixty += (index ? "," : "") + std::string("\"k") + std::to_string(100 + index) +
             "\":{\"kind\":\"lan\",\"succeededAt\":\"2026-05-28T20:2" + std::to_string(index / 6) + ":" +
             std::to_string(index % 6) + "0Z\",\"url\":\"https://10.0.0.1\"}";
  }
  sixty += "}";
  testing::TemporaryFolder other;
  const auto sixtyFile = other.write("origin-routes.json", sixty);
  OriginRouteCache loaded(sixtyFile);
  // The new date, 20:26:50, lies inside the range of the others, so k100 is still the earliest and
  // is the one to go.
  loaded.remember(V3RouteKind::lan, "https://10.0.0.2", "fresh", at(10));
  std::size_t entries = 0;
  const std::string text = WholeFile::read(sixtyFile);
  // Every entry holds "kind" once as a key, so counting it counts the entries.
  for (auto position = text.find("\"kind\""); position != std::string::npos; position = text.find("\"kind\"", position + 1)) ++entries;
  EXPECT_EQ(entries, 60u);
  EXPECT_EQ(text.find("\"k100\""), std::string::npos);  // 20:20:00, the earliest
  EXPECT_NE(text.find("\"fresh\""), std::string::npos);
}

TEST_F(OriginRouteCacheTest, ReadOnlyCacheRemembersInMemoryAndLeavesTheFileAlone) {
  {
    OriginRouteCache writer(file());
    writer.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", t0);
  }
  const std::string before = fileText();
  // The second argument makes the cache read-only: it loads the file but keeps later changes to
  // itself.
  OriginRouteCache reader(file(), true);
  EXPECT_TRUE(reader.route("net-1", at(1)));
  reader.remember(V3RouteKind::relay, "https://relay.example", "net-2", t0);
  reader.forget("net-1");
  EXPECT_TRUE(reader.route("net-2", at(1)));
  EXPECT_FALSE(reader.route("net-1", at(1)));
  reader.reset();
  // remember(), forget() and reset() have all run by now, and none may have touched the file.
  EXPECT_EQ(fileText(), before);

  // Without a path there is no file at all, and lookups are answered from memory.
  OriginRouteCache memoryOnly;
  memoryOnly.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", t0);
  EXPECT_TRUE(memoryOnly.route("net-1", at(1)));
}

TEST_F(OriginRouteCacheTest, DamagedFilesReadAsEmptyAndAreReplacedByTheFirstWrite) {
  // Damage ranges from text that is not JSON to a wrong top-level type, a missing date, an unknown
  // kind and a date with a fraction, which the format does not accept.
  const char* damaged[] = {
      "not json",
      "[]",
      "{\"net-1\":{\"kind\":\"lan\",\"url\":\"https://a\"}}",                                       // no date
      "{\"net-1\":{\"kind\":\"wifi\",\"succeededAt\":\"2026-05-28T20:26:40Z\",\"url\":\"https://a\"}}",
      "{\"net-1\":{\"kind\":\"lan\",\"succeededAt\":\"2026-05-28T20:26:40.5Z\",\"url\":\"https://a\"}}",
  };
  for (const char* text : damaged) {
    testing::TemporaryFolder folder;
    const auto path = folder.write("origin-routes.json", text);
    OriginRouteCache cache(path);
    EXPECT_FALSE(cache.route("net-1", t0)) << text;
    cache.remember(V3RouteKind::relay, "https://relay.example", "net-9", t0);
    // The first write replaces the whole file, so no trace of the damaged entry is left.
    EXPECT_EQ(WholeFile::read(path).find("net-1"), std::string::npos) << text;
  }
}

TEST_F(OriginRouteCacheTest, ForgetWritesOnlyWhenSomethingGoesAndResetWritesAnEmptyObject) {
  OriginRouteCache cache(file());
  cache.forget("absent");
  EXPECT_FALSE(std::filesystem::exists(file()));
  cache.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", t0);
  cache.forget("net-1");
  // Removing the last entry leaves an empty object and does not delete the file.
  EXPECT_EQ(fileText(), "{}");
  cache.remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", at(100));
  cache.reset();
  EXPECT_EQ(fileText(), "{}");
  EXPECT_FALSE(cache.route("net-1", at(101)));
}

TEST(OriginRouteCacheAppGroup, LivesAtTheTopOfTheGroupsContainer) {
  testing::TemporaryFolder home;
  const UserDefaultsFolders folders{home.path() / "config", home.path() / "data"};
  const auto cache = OriginRouteCache::appGroup("group.com.norrit.tovrel", false, folders);
  EXPECT_EQ(cache->file(), home.path() / "data" / "group.com.norrit.tovrel" / "origin-routes.json");
  cache->remember(V3RouteKind::lan, "https://192.168.1.9:8443", "net-1", t0);
  EXPECT_TRUE(std::filesystem::exists(*cache->file()));
  // ".." would lead out of the data folder, so no file is assigned to this cache.
  EXPECT_FALSE(OriginRouteCache::appGroup("..", false, folders)->file());
}

}  // namespace origin_route_cache_test
}  // namespace kestrova
