/*
 * Tests a typed key-value store that keeps each named suite in a file of its own, here below a
 * temporary home. The fixture opens handles by name, and two handles of one name share one file,
 * so a value written through one must be seen through the other. The tests cover the kinds values
 * come back as, the conversions of the typed getters, file places and modes, refused names, a
 * damaged file, and writers on several threads.
 */
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/TemporaryFolder.h"

namespace kestrova {
namespace user_defaults_test {

class UserDefaultsSuite : public ::testing::Test {
 protected:
  UserDefaultsFolders folders() const { return {home_ / "config", home_ / "data"}; }
  std::shared_ptr<UserDefaults> open(const std::string& name = "group.com.example.test") const {
    return UserDefaults::suite(name, folders());
  }

  testing::TemporaryFolder home_;
};

TEST_F(UserDefaultsSuite, ValuesReadBackAsTheKindTheyWereStoredAs) {
  const auto writer = open();
  ASSERT_TRUE(writer);
  writer->setBool("flag", true);
  writer->setInteger("big", 9'007'199'254'740'993);  // above 2^53: a trip through double would round it
  writer->setDouble("ratio", 0.25);
  // A whole number is where the kind could get lost: 3.0 written as a bare 3 would read back as an
  // integer.
  writer->setDouble("whole", 3.0);
  writer->setString("text", "Café");
  writer->setData("bytes", Bytes{0, 1, 255});
  writer->set("list", DefaultsValue::array({DefaultsValue::string("a"), DefaultsValue::integer(2)}));
  writer->set("map", DefaultsValue::dictionary({{"k", DefaultsValue::boolean(false)}}));

  const auto reader = open();  // a second handle reads the file afresh, as another process would
  EXPECT_EQ(reader->object("flag"), DefaultsValue::boolean(true));
  EXPECT_EQ(reader->integer("big"), 9'007'199'254'740'993);
  EXPECT_EQ(reader->object("ratio"), DefaultsValue::real(0.25));
  EXPECT_EQ(reader->object("whole"), DefaultsValue::real(3.0));
  EXPECT_EQ(reader->string("text"), "Café");
  EXPECT_EQ(reader->data("bytes"), (Bytes{0, 1, 255}));
  EXPECT_FALSE(reader->data("text"));  // text never turns into bytes
  EXPECT_EQ(reader->array("list")->size(), 2u);
  EXPECT_FALSE(reader->stringArray("list"));  // one element is no text
  EXPECT_EQ(reader->dictionary("map")->at("k"), DefaultsValue::boolean(false));
  // One entry for each key set above: flag, big, ratio, whole, text, bytes, list and map.
  EXPECT_EQ(reader->dictionaryRepresentation().size(), 8u);

  // Removed through the other handle, so the writer must not answer from what it stored itself. A
  // missing key reads as false through boolValue.
  reader->removeObject("flag");
  EXPECT_FALSE(writer->object("flag"));
  EXPECT_FALSE(writer->boolValue("flag"));
}

TEST_F(UserDefaultsSuite, TypedReadsConvertTextsAndNumbers) {
  const auto defaults = open();
  struct Case {
    const char* text;
    bool flag;
    std::int64_t integer;
  };
  // The two getters follow different rules for the same text: "YES" is true but 0, while "4.5"
  // gives 4 and "1e2" gives 100, yet both are false. A blank before or after the digits spoils
  // both readings. Fractions are cut toward zero, so "-7.9" gives -7 and not -8.
  const Case cases[] = {
      {"YES", true, 0},  {"True", true, 0}, {"2", true, 2},    {"-1", true, -1},   {"0", false, 0},
      {"no", false, 0},  {"", false, 0},    {" 1", false, 0},  {"42", true, 42},   {"4.5", false, 4},
      {" 42", false, 0}, {"42 ", false, 0}, {"abc", false, 0}, {"1e2", false, 100}, {"-7.9", false, -7},
  };
  for (const auto& c : cases) {
    defaults->setString("value", c.text);
    EXPECT_EQ(defaults->boolValue("value"), c.flag) << '"' << c.text << '"';
    EXPECT_EQ(defaults->integer("value"), c.integer) << '"' << c.text << '"';
  }
  // A stored double is cut in the same way: 2.75 reads as 2, not 3.
  defaults->setDouble("value", 2.75);
  EXPECT_EQ(defaults->integer("value"), 2);
  EXPECT_FLOAT_EQ(defaults->floatValue("value"), 2.75f);
  EXPECT_EQ(defaults->string("value"), "2.75");
  defaults->setBool("value", true);
  EXPECT_EQ(defaults->integer("value"), 1);
  // Bytes have neither a number nor a text form, so the getters fall back to 0, false and no
  // value.
  defaults->setData("value", Bytes{1});
  EXPECT_EQ(defaults->integer("value"), 0);
  EXPECT_FALSE(defaults->boolValue("value"));
  EXPECT_FALSE(defaults->string("value"));
}

TEST_F(UserDefaultsSuite, URLsTravelAsTheirText) {
  const auto defaults = open();
  defaults->setURL("endpoint", std::string("https://127.0.0.1:8443/base"));
  EXPECT_EQ(defaults->object("endpoint"), DefaultsValue::string("https://127.0.0.1:8443/base"));
  EXPECT_EQ(defaults->url("endpoint"), "https://127.0.0.1:8443/base");
  // The URL is stored as a plain string, so other code can put anything under the key; url() has
  // to check the text when reading. Setting no URL removes the key.
  defaults->setString("endpoint", "not a url");
  EXPECT_FALSE(defaults->url("endpoint"));
  defaults->setURL("endpoint", std::nullopt);
  EXPECT_FALSE(defaults->object("endpoint"));
}

TEST_F(UserDefaultsSuite, SuitesLiveInTheirOwnPrivateFiles) {
  const auto group = open("group.com.example.test");
  group->setString("k", "v");
  const auto groupFile = home_ / "data" / "group.com.example.test" / "Preferences" / "group.com.example.test.defaults.json";
  EXPECT_EQ(group->file(), groupFile);
  struct stat status {};
  ASSERT_EQ(::stat(groupFile.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(groupFile.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  const auto other = open("com.example.settings");
  EXPECT_EQ(other->file(), home_ / "config" / "Kestrova" / "Preferences" / "com.example.settings.defaults.json");
  EXPECT_FALSE(other->object("k"));

  // The name becomes a folder and a file name, so names that are empty, point elsewhere or contain
  // a slash give no suite, and neither does one of 201 characters.
  for (const char* name : {"", ".", "..", "a/b", "../group.x"}) EXPECT_FALSE(open(name)) << name;
  EXPECT_FALSE(open(std::string(201, 'a')));
}

TEST(UserDefaultsFolders, AnAppGroupContainerIsOneFolderUnderTheDataHome) {
  const UserDefaultsFolders folders{"/c", "/d"};
  EXPECT_EQ(folders.appGroupContainer("group.com.example.test"), std::filesystem::path("/d/group.com.example.test"));
  // The explicit length 3 keeps the zero byte inside the name; built from the bare literal it
  // would end at "a", which is an acceptable name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(folders.appGroupContainer(name)) << name;
  }
}

TEST_F(UserDefaultsSuite, ADamagedFileReadsAsEmptyAndIsReplacedByTheNextWrite) {
  const auto defaults = open();
  defaults->setString("k", "v");
  // The damage goes behind the open handle's back, and that same handle must then read as empty
  // and still be able to write.
  home_.write(defaults->file().lexically_relative(home_.path()), "{not json");
  EXPECT_TRUE(defaults->dictionaryRepresentation().empty());
  defaults->setString("k2", "v2");
  EXPECT_EQ(open()->string("k2"), "v2");
}

TEST_F(UserDefaultsSuite, ConcurrentWritersOfDifferentKeysKeepEachOthersKeys) {
  constexpr int writers = 4;
  constexpr int keysEach = 25;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < writers; ++writer) {
    // writer is captured by value because the loop changes it while the threads are starting.
    threads.emplace_back([&, writer] {
      const auto defaults = open();  // its own handle: the lock is what keeps them apart
      for (int key = 0; key < keysEach; ++key) {
        defaults->setInteger("w" + std::to_string(writer) + "-" + std::to_string(key), key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Keys such as "w2-7" differ between threads, so 4 writers with 25 keys each must leave 100
  // entries. A writer that put back an older copy of the file would lose some of them.
  EXPECT_EQ(open()->dictionaryRepresentation().size(), static_cast<std::size_t>(writers * keysEach));
}

}  // namespace user_defaults_test
}  // namespace kestrova
