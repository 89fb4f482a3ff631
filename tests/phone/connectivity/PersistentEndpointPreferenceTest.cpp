/*
 * Checks the record of the last route that worked: when it still counts, what its file looks like
 * and when that file is written, erased or left alone. The tests pass the time in as an argument,
 * so nothing waits. They often pair an instance that wrote a record with a fresh one on the same
 * file, because an instance answers from memory after its first read and the two sources can
 * differ.
 */
#include <gtest/gtest.h>

#include "phone/connectivity/PersistentEndpointPreference.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace persistent_endpoint_preference_test {

const Date t0 = dates::fromWholeSeconds(1'780'000'000);  // 2026-05-28T20:26:40Z
Date at(double seconds) { return t0 + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)); }
const std::string kURL = "https://192.168.1.9:8443";
const std::optional<std::string> kNoSignature;

class PersistentEndpointPreferenceTest : public ::testing::Test {
 protected:
  // The `group` folder does not exist at first, so a test can also tell whether the preference
  // created it.
  std::filesystem::path file() const { return folder_.path() / "group" / "route-preference.json"; }
  std::string fileText() const { return WholeFile::readIfExists(file()).value_or("<none>"); }
  void writeFile(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    AtomicFile::write(file(), std::string_view(text));
  }

  testing::TemporaryFolder folder_;
};

TEST_F(PersistentEndpointPreferenceTest, NoFileMeansNoRecordAndNothingCreated) {
  PersistentEndpointPreference preference(file());
  EXPECT_EQ(preference.current(t0, std::string("up|en0")), std::nullopt);
  preference.forget();
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

// A record counts while its age is at least 0 and below 600 s, and its path signature equals the
// caller's or one of the two is missing. So 599 passes, 600 and -1 fail, and a record stored
// without a path is accepted even for `down|`.
TEST_F(PersistentEndpointPreferenceTest, ARecordCountsWithinItsLifetimeOnTheSamePathElseIsErased) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    double age;
    std::optional<std::string> readWith;
    bool answered;
  };
  const Case cases[] = {
      {"fresh, same path", "up|en0", 599, "up|en0", true},
      {"age equal to the lifetime", "up|en0", 600, "up|en0", false},
      {"dated in the future", "up|en0", -1, "up|en0", false},
      {"another path", "up|en0", 10, "up|en1", false},
      {"caller knows no path", "up|en0", 10, kNoSignature, true},
      {"stored without a path", kNoSignature, 10, "down|", true},
      {"age zero", kNoSignature, 0, kNoSignature, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    PersistentEndpointPreference writer(file());
    writer.remember(V3RouteKind::lan, kURL, t0, c.stored);
    // A fresh instance reads the file; the writer answers from memory. Both must agree.
    PersistentEndpointPreference reader(file());
    // The reader goes first: when it rejects the record it erases the file, and the writer must
    // then reject its remembered copy by the same rules, without help from the disk.
    for (auto* preference : {&reader, &writer}) {
      const auto record = preference->current(at(c.age), c.readWith);
      EXPECT_EQ(record.has_value(), c.answered) << c.name;
      if (record) {
        EXPECT_EQ(*record, (V3RoutePreferenceRecord{V3RouteKind::lan, kURL, t0, c.stored})) << c.name;
      }
    }
    EXPECT_EQ(std::filesystem::exists(file()), c.answered) << c.name;
  }
}

// Keys are sorted, slashes escaped and a missing signature is left out altogether. The file drops
// fractions of a second: a success at 0.75 s stays 0.75 in the writer's memory, but a fresh
// instance reads it back as `t0`.
TEST_F(PersistentEndpointPreferenceTest, WritesOneCompactSortedObjectAndReadsItBackToTheWholeSecond) {
  PersistentEndpointPreference writer(file());
  writer.remember(V3RouteKind::relay, "https://relay.example/t/1", at(0.75), std::string("up|en0,wl0"));
  EXPECT_EQ(fileText(),
            "{\"kind\":\"relay\",\"pathSignature\":\"up|en0,wl0\",\"succeededAt\":\"2026-05-28T20:26:40Z\","
            "\"url\":\"https:\\/\\/relay.example\\/t\\/1\"}");
  EXPECT_EQ(writer.current(at(1), kNoSignature)->succeededAt, at(0.75));
  EXPECT_EQ(PersistentEndpointPreference(file()).current(at(1), kNoSignature)->succeededAt, t0);

  writer.remember(V3RouteKind::publicInternet, "https://203.0.113.5:8443", t0, kNoSignature);
  EXPECT_EQ(fileText(),
            "{\"kind\":\"public\",\"succeededAt\":\"2026-05-28T20:26:40Z\",\"url\":\"https:\\/\\/203.0.113.5:8443\"}");
}

TEST_F(PersistentEndpointPreferenceTest, RemembersWriteOnlyWhenTheRecordChanges) {
  PersistentEndpointPreference preference(file());
  preference.remember(V3RouteKind::lan, kURL, t0, std::string("up|en0"));
  // With the file gone, a second write would show by bringing it back. An equal record is compared
  // with memory, not with the disk, so the loss is not repaired.
  std::filesystem::remove(file());
  preference.remember(V3RouteKind::lan, kURL, t0, std::string("up|en0"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  preference.remember(V3RouteKind::lan, kURL, t0, kNoSignature);  // the signature alone differs
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(PersistentEndpointPreferenceTest, ReadOnlyNeverTouchesTheFileYetAnswersItsOwnRecord) {
  PersistentEndpointPreference(file()).remember(V3RouteKind::lan, kURL, t0, std::string("up|en0"));
  const std::string before = fileText();

  // The mismatched path below would make a writable instance delete the file; here the text must
  // stay the same through rejection, a new record and `forget`.
  PersistentEndpointPreference readOnly(file(), PersistentEndpointPreference::defaultLifetime, true);
  EXPECT_EQ(readOnly.current(at(1), std::string("up|en1")), std::nullopt);  // erased in memory only
  EXPECT_EQ(fileText(), before);
  readOnly.remember(V3RouteKind::relay, "https://relay.example/t/2", at(2), kNoSignature);
  EXPECT_EQ(readOnly.current(at(3), kNoSignature)->url, "https://relay.example/t/2");
  EXPECT_EQ(fileText(), before);
  readOnly.forget();
  EXPECT_EQ(fileText(), before);

  // With the folder gone as well, remembering must not create it again.
  std::filesystem::remove_all(file().parent_path());
  PersistentEndpointPreference fresh(file(), PersistentEndpointPreference::defaultLifetime, true);
  fresh.remember(V3RouteKind::lan, kURL, t0, kNoSignature);
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

// In order, the texts have an unknown kind, a fractional second, a number as date, no date, a
// signature that is no string, an array instead of an object, and no JSON at all. Unlike an
// expired record, such a file is not erased.
TEST_F(PersistentEndpointPreferenceTest, AnUndecodableFileIsNoRecordAndStaysOnDisk) {
  const char* files[] = {
      R"({"kind":"wifi","succeededAt":"2026-05-28T20:26:40Z","url":"https://a.example"})",
      R"({"kind":"lan","succeededAt":"2026-05-28T20:26:40.5Z","url":"https://a.example"})",
      R"({"kind":"lan","succeededAt":800000000,"url":"https://a.example"})",
      R"({"kind":"lan","url":"https://a.example"})",
      R"({"kind":"lan","pathSignature":7,"succeededAt":"2026-05-28T20:26:40Z","url":"https://a.example"})",
      R"([])",
      "not json",
  };
  for (const char* text : files) {
    writeFile(text);
    // Each text needs a new instance, since one instance would not read the file a second time.
    PersistentEndpointPreference preference(file());
    EXPECT_EQ(preference.current(at(1), kNoSignature), std::nullopt) << text;
    EXPECT_EQ(fileText(), text);
  }
  // A null signature and unknown keys are accepted.
  writeFile(R"({"extra":1,"kind":"public","pathSignature":null,"succeededAt":"2026-05-28T20:26:40Z","url":"https://a.example"})");
  // The null signature loads as a missing one, so the record counts for a caller on `up|en0` too.
  EXPECT_EQ(PersistentEndpointPreference(file()).current(at(1), std::string("up|en0")),
            (V3RoutePreferenceRecord{V3RouteKind::publicInternet, "https://a.example", t0, std::nullopt}));
}

// Finding no file is remembered as well: `first` does not see the record another instance writes
// afterwards. In the same way `second` keeps answering after its file is deleted, so instances on
// one file do not follow each other's changes.
TEST_F(PersistentEndpointPreferenceTest, ReadsTheFileOnceThenTrustsItsMemory) {
  PersistentEndpointPreference first(file());
  EXPECT_EQ(first.current(t0, kNoSignature), std::nullopt);
  PersistentEndpointPreference(file()).remember(V3RouteKind::lan, kURL, t0, kNoSignature);
  EXPECT_EQ(first.current(at(1), kNoSignature), std::nullopt);

  PersistentEndpointPreference second(file());
  ASSERT_TRUE(second.current(at(1), kNoSignature));
  std::filesystem::remove(file());
  EXPECT_TRUE(second.current(at(2), kNoSignature));  // kept until it expires
}

TEST(PersistentEndpointPreferenceAppGroup, LivesAtTheTopOfTheContainerOrInMemory) {
  const UserDefaultsFolders folders{"/config", "/data"};
  const auto preference = PersistentEndpointPreference::appGroup("group.com.example", true, folders);
  EXPECT_EQ(preference->fileURL(), std::filesystem::path("/data/group.com.example/route-preference.json"));
  EXPECT_EQ(preference->lifetime(), 600);
  EXPECT_TRUE(preference->readOnly());
  // A group name that would climb out of the data folder gives a preference without a file instead
  // of an error.
  EXPECT_EQ(PersistentEndpointPreference::appGroup("../x", false, folders)->fileURL(), std::nullopt);
}

}  // namespace persistent_endpoint_preference_test
}  // namespace kestrova
