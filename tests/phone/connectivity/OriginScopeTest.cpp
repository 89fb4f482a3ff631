/*
 * Checks how a computer's identifier becomes a scope, and how the scope keeps one computer's
 * settings, key names and folders apart from another's. The first tests compare plain strings and
 * paths. The fixture tests write through a scoped view and read the underlying suite directly, or
 * the reverse, so both sides of the key prefix are seen; this works because both views share one
 * store for the same group and folders.
 */
#include "phone/connectivity/OriginScope.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "phone/connectivity/OriginScopedUserDefaults.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace origin_scope_test {

constexpr const char* appGroup = "group.com.example.test";

// The result is `origin-` plus at most 96 characters; one outside ASCII letters, digits, `-` and
// `_` becomes a single `-`. Length is counted in visible characters, not bytes: in the last case
// 95 letters and the flag make 96, so the flag turns into one `-` and `zz` is cut off.
TEST(OriginScope, ForOriginCleansTheDeviceIdentifier) {
  struct Case {
    std::string deviceID;
    std::string domainIdentifier;
  };
  const Case cases[] = {
      {"", "origin-computer"},
      {"pc-ABC_12", "origin-pc-ABC_12"},
      {"...", "origin----"},  // replaced, not dropped: never "computer"
      {"Mac mini (2)", "origin-Mac-mini--2-"},
      {"Café", "origin-Caf-"},
      {"e\xCC\x81", "origin--"},            // a letter with a combining mark is one character
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "origin--"},  // a flag: two code points, one character
      {std::string(200, 'a'), "origin-" + std::string(96, 'a')},
      {std::string(95, 'b') + "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" + "zz", "origin-" + std::string(95, 'b') + "-"},
  };
  for (const auto& c : cases) {
    const auto scope = OriginScope::forOrigin(c.deviceID, appGroup);
    EXPECT_EQ(scope.domainIdentifier, c.domainIdentifier) << c.deviceID;
    EXPECT_EQ(scope.appGroupIdentifier, appGroup);
  }
}

TEST(OriginScope, NamesOfTheLegacyScopeAreBareAndOthersCarryTheDomain) {
  const auto legacy = OriginScope::legacy();
  EXPECT_EQ(legacy.domainIdentifier, "personal-mac");
  EXPECT_EQ(legacy.appGroupIdentifier, "group.com.norrit.tovrel");
  EXPECT_TRUE(legacy.isLegacy());
  EXPECT_EQ(legacy.defaultsKeyPrefix(), "");
  EXPECT_FALSE(legacy.routeOriginKey());
  EXPECT_EQ(legacy.keychainAccount("directLanClientPrivateKey"), "directLanClientPrivateKey");
  EXPECT_EQ(legacy.containerURL(std::filesystem::path("/base")), "/base");

  const auto other = OriginScope::forOrigin("Mac mini (2)", appGroup);
  EXPECT_FALSE(other.isLegacy());
  EXPECT_EQ(other.defaultsKeyPrefix(), "origin.origin-Mac-mini--2-.");
  EXPECT_EQ(other.routeOriginKey(), "origin-Mac-mini--2-");
  EXPECT_EQ(other.keychainAccount("directLanClientPrivateKey"), "directLanClientPrivateKey.origin-Mac-mini--2-");
  EXPECT_EQ(other.containerURL(std::filesystem::path("/base")), "/base/Origins/origin-Mac-mini--2-");
  EXPECT_EQ(other.containerURL(UserDefaultsFolders{"/config", "/data"}),
            std::filesystem::path("/data/group.com.example.test/Origins/origin-Mac-mini--2-"));

  // The second scope has the legacy domain but another group, so it must stay distinct, while the
  // repeated `other` collapses: four entries, three scopes.
  std::unordered_set<OriginScope> scopes{legacy, OriginScope{"personal-mac", appGroup}, other, other};
  EXPECT_EQ(scopes.size(), 3u);  // both fields count
}

class ScopedDefaults : public ::testing::Test {
 protected:
  UserDefaultsFolders folders() const { return {home_ / "config", home_ / "data"}; }
  testing::TemporaryFolder home_;
};

// The domain is `origin-a` itself, so `k` is stored as `origin.origin-a.k`. A listing through the
// scope drops keys without that prefix and strips it from the rest.
TEST_F(ScopedDefaults, KeysArePrefixedInTheSuiteAndOnlyTheScopesShowThrough) {
  const auto suite = UserDefaults::suite(appGroup, folders());
  suite->setString("bare", "legacy value");
  const auto scoped = OriginScope{"origin-a", appGroup}.defaults(folders());
  ASSERT_TRUE(scoped);
  scoped->setInteger("k", 5);
  EXPECT_EQ(suite->object("origin.origin-a.k"), DefaultsValue::integer(5));
  EXPECT_FALSE(suite->object("k"));
  EXPECT_EQ(scoped->integer("k"), 5);
  EXPECT_FALSE(scoped->object("bare"));
  const auto visible = scoped->dictionaryRepresentation();
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible.begin()->first, "k");

  scoped->setURL("u", std::string("https://mac.local:8443"));
  EXPECT_EQ(scoped->object("u"), DefaultsValue::string("https://mac.local:8443"));
  EXPECT_EQ(scoped->url("u"), "https://mac.local:8443");
  scoped->removeObject("k");
  EXPECT_FALSE(suite->object("origin.origin-a.k"));

  EXPECT_EQ(OriginScope::legacy().defaults(folders())->suiteName(), "group.com.norrit.tovrel");
  EXPECT_FALSE((OriginScope{"origin-a", ""}.defaults(folders())));
}

// `origin.x.y.k` also begins with `origin.x.`, and survives because the list names `x.y` as a
// scope of its own. `origin.x.yk` goes: it lacks the dot that would place it in `x.y`.
TEST_F(ScopedDefaults, ErasingAScopeKeepsTheKeysOfNestedAndOtherScopes) {
  const auto suite = UserDefaults::suite(appGroup, folders());
  for (const char* key : {"origin.x.k", "origin.x.yk", "origin.x.y.k", "origin.z.k", "bare"}) suite->setString(key, "v");
  OriginScope{"x", appGroup}.removeAllScopedDefaults({"x", "x.y", "z"}, folders());
  std::vector<std::string> left;
  for (const auto& [key, value] : suite->dictionaryRepresentation()) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"bare", "origin.x.y.k", "origin.z.k"}));

  // The legacy domain name must not sweep up the group's keys: the three left above, `bare`
  // included, are still there.
  OriginScope{"personal-mac", appGroup}.removeAllScopedDefaults({}, folders());
  EXPECT_EQ(suite->dictionaryRepresentation().size(), 3u);
}

}  // namespace origin_scope_test
}  // namespace kestrova
