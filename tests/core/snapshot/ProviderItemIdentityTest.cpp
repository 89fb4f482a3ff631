/*
 * Checks how root and item IDs are made, and how the state that maps file keys to item IDs is
 * stored, loaded and held in memory. Some IDs are digests that come out the same for the same
 * input; others are minted fresh or chosen to avoid IDs already taken. The state tests write and
 * load files and compare the bytes with the JSON encoder's output. The last two tests replace
 * process-wide hooks, the crash-point handler and the default memory resource, which have to be
 * put back before other tests run.
 */
#include <gtest/gtest.h>

#include <memory_resource>

#include "SnapshotTestSupport.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderItemIdentityState.h"
#include "core/snapshot/ProviderSnapshotCrashPoint.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace provider_item_identity_test {

using namespace snapshot_test;

// Digests computed apart from this code, with printf '...' | sha256sum over the U+001F-joined text.
constexpr const char* kRootPath = "/Users/ana/Documents";
constexpr const char* kRootID = "root-27ef3f45db162b953879ebadba510b6631dac603315dd90aa5d1873fd7a1eba7";

TEST(ProviderItemIdentity, StableIDsMatchIndependentlyComputedDigests) {
  EXPECT_EQ(ProviderItemIdentity::rootID(kRootPath).rawValue(), kRootID);
  const RootID root(kRootID);
  EXPECT_EQ(ProviderItemIdentity::rootItemID(root).rawValue(),
            "item-4e9e0cf02394a254aabb505682bbe279c11de927493170b29487d0c49ced79b0");
  EXPECT_EQ(ProviderItemIdentity::legacyPathItemID(root, "Photos/2024/a.jpg").rawValue(),
            "item-0b2aeb9b613676d458e8e8733bc509d78dc152bdbfd8a6f3ca2eae7914dbf897");
  EXPECT_EQ(ProviderItemIdentity::collisionItemID(ItemID("item-abc"), 1).rawValue(),
            "item-469fe621e9fb6d83a10fa367e07d70d20d82fd33821acca9b8219989ce1ec1c1");
  EXPECT_EQ(ProviderItemIdentity::stableID("root", {"/home/zo\xC3\xAB/Fotos"}),
            "root-70503be15e3cbcafe2756d5c9950572a6fc332d981d08f5c1d9362d1a81b39be");
  // Empty values keep their separators; nothing is escaped.
  EXPECT_EQ(ProviderItemIdentity::stableID("x", {"one", "", "two"}),
            "x-8020e39c0030e5af34a235646a7a8b3fd1cc491d2dcddf4b3e35969db953256c");
  // Both sides join to the same text, "one", two separators and "two", because a separator inside
  // a value is kept as it stands.
  EXPECT_EQ(ProviderItemIdentity::stableID("x", {"one\x1F", "two"}),
            ProviderItemIdentity::stableID("x", {"one", "", "two"}));
  // The root item is the path item of "/", so the two ways of making its ID must stay in step.
  EXPECT_EQ(ProviderItemIdentity::rootItemID(root), ProviderItemIdentity::legacyPathItemID(root, "/"));
}

TEST(ProviderItemIdentity, MintedIDsAreFreshAndCreatedIDsAvoidTheGivenSet) {
  const RootID root(kRootID);
  // Root and file key are the same in both calls, yet the IDs must differ. A minted ID cannot be
  // computed again later, so it has to be stored to be kept.
  const ItemID first = ProviderItemIdentity::newFileSystemItemID(root, "dev7:42", std::nullopt);
  const ItemID second = ProviderItemIdentity::newFileSystemItemID(root, "dev7:42", std::string());
  EXPECT_NE(first, second);
  // 69 is the five characters of "item-" plus the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(first.rawValue().size(), 69u);
  EXPECT_TRUE(first.rawValue().starts_with("item-"));

  const ItemID pathID = ProviderItemIdentity::legacyPathItemID(root, "New Folder");
  // The path's own ID is used while it is free; once it is in the given set, another ID of the
  // same form is returned.
  EXPECT_EQ(ProviderItemIdentity::createdItemID(root, "New Folder", {}), pathID);
  const ItemID other = ProviderItemIdentity::createdItemID(root, "New Folder", {pathID});
  EXPECT_NE(other, pathID);
  EXPECT_EQ(other.rawValue().size(), 69u);
  EXPECT_TRUE(other.rawValue().starts_with("item-"));
}

TEST(ProviderItemIdentityState, LoadsAnEmptyVersionOneStateFromAnythingUnusable) {
  TemporaryFolder folder;
  const ProviderItemIdentityState empty;
  const struct {
    const char* what;
    // Unset means that no file is written, while an empty string writes an empty file.
    std::optional<std::string> contents;
  } cases[] = {
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"not JSON", "{\"version\":1,"},
      {"version 2", R"({"entries":{},"version":2})"},
      {"no entries", R"({"version":1})"},
      {"entries not an object", R"({"entries":[],"version":1})"},
      {"entry without item ID", R"({"entries":{"k":{"birth":"1.0"}},"version":1})"},
      {"fractional update time", R"({"entries":{},"updatedAt":"2024-05-01T10:20:30.5Z","version":1})"},
  };
  for (const auto& c : cases) {
    const auto file = folder / "item-identities.json";
    // Removes the file of the case before, so that the missing-file case does not depend on its
    // place in the table.
    std::filesystem::remove(file);
    if (c.contents) writeFile(file, *c.contents);
    // Loading must not throw for any of these. One bad entry or a bad time discards the whole
    // state, and a version other than 1 is not read.
    const auto loaded = ProviderItemIdentityState::load(file);
    EXPECT_EQ(loaded, empty) << c.what;
    EXPECT_EQ(loaded.version, 1) << c.what;
  }
}

// Entries are written in pieces and read back one by one; both must agree with the whole-tree forms.
TEST(ProviderItemIdentityState, LargeStatesAndRepeatedKeysMatchTheTreeForms) {
  TemporaryFolder folder;
  ProviderItemIdentityState state;
  for (int index = 0; index < 5000; ++index) {
    state.entries.insert_or_assign("root-a|dev1:" + std::to_string(index),
                          ProviderItemIdentityState::Entry{ItemID("item-" + std::to_string(index)), "1.5", index});
  }
  const auto file = folder / "item-identities.json";
  state.write(file);
  const std::string text = readFile(file);
  // 3 * 64 * 1024 is 196,608 bytes. A short text might be written in one go and would not test the
  // joins between pieces.
  ASSERT_GT(text.size(), 3u * 64 * 1024);
  EXPECT_EQ(text, Json::encode(state, providerItemIdentityStateFormat()));
  EXPECT_EQ(ProviderItemIdentityState::load(file), state);

  // The later "entries" object replaces the earlier one, so "a" is gone. Inside it the second "b"
  // overwrites the first, which leaves one entry with item ID z.
  writeFile(file, R"({"entries":{"a":{"itemID":"x"}},"version":1,"entries":{"b":{"itemID":"y"},"b":{"itemID":"z"}}})");
  const auto loaded = ProviderItemIdentityState::load(file);
  ASSERT_EQ(loaded.entries.size(), 1u);
  EXPECT_EQ(loaded.entries.at("b").itemID, ItemID("z"));
}

TEST(ProviderItemIdentityState, WritesTheCompactSortedFormAndReadsItBack) {
  TemporaryFolder folder;
  ProviderItemIdentityState state;
  // Birth, generation and update time are unset here, so their keys must be missing from the text.
  state.entries.insert_or_assign("root-b|dev7:12",
                        ProviderItemIdentityState::Entry{ItemID("item-2"), std::nullopt, std::nullopt});
  EXPECT_EQ(Json::encode(state, providerItemIdentityStateFormat()),
            R"({"entries":{"root-b|dev7:12":{"itemID":"item-2"}},"version":1})");

  // Inserted second but expected first in the file: the order of the text follows the keys, not
  // the insertions.
  state.entries.insert_or_assign("root-a|A1B2:99", ProviderItemIdentityState::Entry{ItemID("item-1"), "1714558830.7", 4});
  state.updatedAt = *dates::parseISO8601("2024-05-01T10:20:30Z");
  const auto file = folder / "nested" / "item-identities.json";
  state.write(file);
  EXPECT_EQ(readFile(file), R"({"entries":{"root-a|A1B2:99":{"birth":"1714558830.7","generation":4,"itemID":"item-1"},)"
                            R"("root-b|dev7:12":{"itemID":"item-2"}},"updatedAt":"2024-05-01T10:20:30Z","version":1})");
  EXPECT_EQ(ProviderItemIdentityState::load(file), state);

  // The file is written entry by entry: the same bytes as the whole-tree writer, escapes and all.
  state.entries.insert_or_assign("root-\u00e9|dev1:\"/\\\n", ProviderItemIdentityState::Entry{ItemID("item-\u00e9/3"), "", 9'223'372'036'854'775'807});
  // As text this key sorts ahead of root-a|A1B2:99, since '1' comes before '9', although its
  // number is greater. Its generation of 0 must come back as 0 and not as unset.
  state.entries.insert_or_assign("root-a|A1B2:100", ProviderItemIdentityState::Entry{ItemID("item-4"), std::nullopt, 0});
  state.write(file);
  EXPECT_EQ(readFile(file), Json::encode(state, providerItemIdentityStateFormat()));
  EXPECT_EQ(ProviderItemIdentityState::load(file), state);
  const ProviderItemIdentityState empty;
  empty.write(file);
  EXPECT_EQ(readFile(file), R"({"entries":{},"version":1})");
}

// Kept at namespace scope because the hook is a plain function and has no captured state to count
// in.
int identityPiecesWritten = 0;

// Ignores the other crash points, so a count of 0 means the writer did not reach the point for
// writing identity pieces.
void countIdentityPieces(ProviderSnapshotCrashPoint point) {
  if (point == ProviderSnapshotCrashPoint::identityWriting) ++identityPiecesWritten;
}

// A stop asked for before the identity file is written puts nothing in its temporary file, whatever
// the state's size: gathering a large state's entries for the sort takes a while of its own and
// hears the stop as the sort does. The file written before stays whole, with nothing beside it.
TEST(ProviderItemIdentityState, AStopBeforeTheWriteWritesNothing) {
  TemporaryFolder folder;
  const auto file = folder / "item-identities.json";
  ProviderItemIdentityState earlier;
  earlier.entries.insert_or_assign("root-a|dev1:earlier",
                                   ProviderItemIdentityState::Entry{ItemID("item-earlier"), std::nullopt, std::nullopt});
  earlier.write(file);
  const std::string earlierText = readFile(file);

  // Installed after the earlier file is written, so the pieces of that write are not counted.
  ProviderSnapshotCrashPoints::install(countIdentityPieces);
  // A stop looked for just once in many entries could be missed in a state of one entry, so both
  // sizes are tried.
  for (const int entryCount : {1, 5000}) {
    ProviderItemIdentityState state;
    for (int index = 0; index < entryCount; ++index) {
      state.entries.insert_or_assign("root-a|dev1:" + std::to_string(index),
                                     ProviderItemIdentityState::Entry{ItemID("item-" + std::to_string(index)), "1.5", index});
    }
    std::stop_source stop;
    stop.request_stop();
    identityPiecesWritten = 0;
    try {
      state.write(file, stop.get_token());
      ADD_FAILURE() << entryCount << " entries: written despite the stop";
    } catch (const ProviderSnapshotExportError& error) {
      EXPECT_EQ(error, ProviderSnapshotExportError::stopped()) << entryCount << " entries";
    }
    EXPECT_EQ(identityPiecesWritten, 0) << entryCount << " entries";
    EXPECT_EQ(readFile(file), earlierText) << entryCount << " entries";
    // A temporary file left behind would show up here under a second name.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      EXPECT_EQ(entry.path().filename(), "item-identities.json") << entryCount << " entries";
    }
  }
  // Without this the counter would go on being called by later tests in the same process.
  ProviderSnapshotCrashPoints::install(nullptr);
}

// Stands in for the default memory resource, counting the blocks taken from it and still held.
class CountingResource : public std::pmr::memory_resource {
 public:
  // set_default_resource returns the resource it replaces. That one is kept to supply the real
  // memory and to be put back by the destructor, so this object must outlive whatever allocates
  // through it.
  CountingResource() : previous_(std::pmr::set_default_resource(this)) {}
  ~CountingResource() override { std::pmr::set_default_resource(previous_); }

  // taken only grows and measures how often memory was asked for; held and heldBytes fall again as
  // blocks come back.
  int taken = 0;
  int held = 0;
  std::size_t heldBytes = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    ++taken;
    ++held;
    heldBytes += bytes;
    return previous_->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    --held;
    heldBytes -= bytes;
    previous_->deallocate(block, bytes, alignment);
  }
  // Equal only to itself, so that a block taken here is also returned here and the counts can come
  // out even.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::memory_resource* previous_;
};

// A state of an entry per object of a large tree is dropped after every export, and in the way of
// a stop: its entries (nodes, keys, IDs, births) come from a few large blocks and go back whole,
// also when a scan erases most of them before adding its own.
TEST(ProviderItemIdentityState, EntriesLiveInFewBlocksThatGoBackWhole) {
  TemporaryFolder folder;
  const auto file = folder / "item-identities.json";
  constexpr int entryCount = 20000;
  {
    ProviderItemIdentityState state;
    for (int index = 0; index < entryCount; ++index) {
      state.entries.insert_or_assign("root-a|dev1:" + std::to_string(index),
                                     ProviderItemIdentityState::Entry{
                                         ItemID(ProviderItemIdentity::stableID("item", {std::to_string(index)})),
                                         "1714558830." + std::to_string(index), index});
    }
    state.write(file);
  }

  // Created after the file is written, so building that state is not counted, and outside the
  // inner scope, so the states below are destroyed before the last check.
  CountingResource counting;
  {
    ProviderItemIdentityState loaded = ProviderItemIdentityState::load(file);
    ASSERT_EQ(loaded.entries.size(), static_cast<std::size_t>(entryCount));
    EXPECT_GT(counting.held, 0) << "the entries' memory did not come from their own arena";
    // One allocation for each entry would already give 20,000, so staying within 64 shows that
    // entries share blocks.
    EXPECT_LE(counting.taken, 64) << "blocks taken for " << entryCount << " entries";
    const std::size_t loadedBytes = counting.heldBytes;

    // Erasing nine in ten, as a full scan drops a root's stored entries, moves the rest to a new
    // arena and gives the old one back.
    ProviderItemIdentityState copy = loaded;
    // Keeps the keys that end in 0, from 0 and 10 up to 19990, which is 2,000 of the 20,000.
    loaded.entries.erase_if([](std::string_view key, const ProviderItemIdentityEntries::Stored&) {
      return !key.ends_with("0");
    });
    ASSERT_EQ(loaded.entries.size(), static_cast<std::size_t>(entryCount / 10));
    // The bound is one and a half loaded states. About 1.1 are expected, the full copy and the
    // tenth that was kept; with the old arena still held it would be two or more.
    EXPECT_LT(counting.heldBytes, loadedBytes * 2 - loadedBytes / 2) << "the copy and a tenth, not two whole states";
    EXPECT_EQ(loaded.entries.at("root-a|dev1:1230").generation, 1230);
    EXPECT_EQ(loaded.entries.at("root-a|dev1:1230").birth, "1714558830.1230");
    // The copy still has its 20,000 entries here, although loaded has given its first arena back,
    // so it must own its memory. The same erase then has to bring both to equal content.
    copy.entries.erase_if([](std::string_view key, const ProviderItemIdentityEntries::Stored&) {
      return !key.ends_with("0");
    });
    EXPECT_EQ(copy, loaded);
  }
  // Covers the arenas given up during the erases as well as those freed when the two states were
  // destroyed.
  EXPECT_EQ(counting.held, 0);
}

}  // namespace provider_item_identity_test
}  // namespace kestrova
