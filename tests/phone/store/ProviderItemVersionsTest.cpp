/*
 * Pins the exact byte strings ProviderItemVersions builds for content and metadata versions, and
 * the mapping between ItemKind and V3ItemKind. Versions are checked from loose arguments and again
 * from a V3ItemRecord, so both overloads must keep the same format. The helpers text and at turn
 * bytes and fractional seconds into values that a table row can state literally.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "phone/store/ProviderItemVersions.h"

namespace kestrova {
namespace provider_item_versions_test {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Keeps the fraction down to the microsecond, so at(-0.5) is -500000 microseconds and the rounding
// to whole seconds is left to the code under test.
Date at(double seconds) { return Date(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1'000'000))); }

// A non-empty hash wins for a folder as well as a file. Without one, folders and packages get a
// fixed word, and files get a tag of size and floored second. An empty hash counts as no hash.
TEST(ProviderItemVersions, ContentVersionIsTheHashElseContainerElseTheWeakTagOfTheFlooredSecond) {
  struct Case {
    std::optional<std::string> hash;
    ItemKind kind;
    std::int64_t size;
    double modifiedAt;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", ItemKind::file, 42, 1700000000.9, "abc"},
      {"", ItemKind::file, 42, 1700000000.9, "weak-v1:42:1700000000"},
      {std::nullopt, ItemKind::file, 0, 5, "weak-v1:0:5"},
      {std::nullopt, ItemKind::file, 1, -0.5, "weak-v1:1:-1"},  // the floor, not toward zero
      {"h1", ItemKind::folder, 0, 1, "h1"},
      {std::nullopt, ItemKind::package, 0, 1, "container"},
      {"", ItemKind::folder, 0, 1, "container"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(ProviderItemVersions::contentVersion(c.hash, c.kind, c.size, at(c.modifiedAt))), c.expected)
        << c.expected;
  }

  const V3ItemRecord record{.itemID = ItemID("i"),
                            .rootID = RootID("r"),
                            .name = "n",
                            .kind = V3ItemKind::file,
                            .size = 42,
                            .modifiedAt = 1700000000,
                            .contentHash = "",
                            .generation = 1,
                            .seq = 1};
  EXPECT_EQ(text(ProviderItemVersions::contentVersion(record)), "weak-v1:42:1700000000");
  V3ItemRecord package = record;
  package.kind = V3ItemKind::package;
  EXPECT_EQ(text(ProviderItemVersions::contentVersion(package)), "container");
}

TEST(ProviderItemVersions, MetadataVersionJoinsGenerationParentAndNameUnescaped) {
  // A missing parent leaves its field empty but keeps both bars.
  EXPECT_EQ(text(ProviderItemVersions::metadataVersion(7, std::nullopt, "Docs")), "7||Docs");
  // The name comes last, so a bar inside it adds nothing before the generation and parent fields.
  EXPECT_EQ(text(ProviderItemVersions::metadataVersion(12, ItemID("p-1"), "a|b")), "12|p-1|a|b");
  const V3ItemRecord record{
      .itemID = ItemID("i"), .parentID = ItemID("p"), .rootID = RootID("r"), .name = "x", .generation = 3, .seq = 9};
  EXPECT_EQ(text(ProviderItemVersions::metadataVersion(record)), "3|p|x");
}

TEST(ProviderItemVersions, KindsMapByNameBothWays) {
  for (const auto kind : {ItemKind::file, ItemKind::folder, ItemKind::package}) {
    const auto v3 = ProviderItemVersions::v3Kind(kind);
    // Comparing raw values catches a swapped pair of kinds, which the round trip alone would let
    // through.
    EXPECT_EQ(rawValue(v3), rawValue(kind));
    EXPECT_EQ(ProviderItemVersions::legacyKind(v3), kind);
  }
}

}  // namespace provider_item_versions_test
}  // namespace kestrova
