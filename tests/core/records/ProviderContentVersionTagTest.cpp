/*
 * Checks the tags that tell whether a file's content has changed. A weak tag is text built from a
 * size and a whole second, and serves where no content hash is known. The tests cover building and
 * parsing such tags, comparing them with a size and date, and choosing between hash and weak tag.
 */
#include <gtest/gtest.h>

#include "core/records/ProviderContentVersionTag.h"

namespace kestrova {
namespace provider_content_version_tag_test {

using Tag = ProviderContentVersionTag;

// The conversion returns an optional that is dereferenced unchecked, so pass only values it can
// represent.
Date seconds(double value) { return *dates::fromSecondsSince1970(value); }

TEST(ProviderContentVersionTag, WeakTagsFloorTowardMinusInfinity) {
  EXPECT_EQ(Tag::weak(0, seconds(0.25)), "weak-v1:0:0");
  // Truncating toward zero would give 0 here; the floor of -0.5 is -1.
  EXPECT_EQ(Tag::weak(0, seconds(-0.5)), "weak-v1:0:-1");
  EXPECT_EQ(Tag::weak(1234, seconds(100.7)), "weak-v1:1234:100");
}

// A leading plus is allowed, and the seconds may be negative but the size may not. Both numbers
// must fit in 64 bits: INT64_MAX parses, one more is refused.
TEST(ProviderContentVersionTag, ParsesOnlyWellFormedWeakTags) {
  using Parts = Tag::WeakParts;
  struct Case {
    const char* tag;
    std::optional<Parts> expected;
  };
  const Case cases[] = {
      {"weak-v1:1234:100", Parts{1234, 100}},
      {"weak-v1:+5:10", Parts{5, 10}},
      {"weak-v1:5:-3", Parts{5, -3}},
      {"weak-v1:9223372036854775807:-9223372036854775808", Parts{INT64_MAX, INT64_MIN}},
      {"weak-v1:-5:10", std::nullopt},
      {"weak-v1:5", std::nullopt},
      {"weak-v1:5:10:7", std::nullopt},
      {"weak-v1:5:", std::nullopt},
      {"weak-v1: 5:10", std::nullopt},
      {"weak-v1:+-5:10", std::nullopt},
      {"weak-v1:5:+", std::nullopt},
      {"weak-v2:5:10", std::nullopt},
      {"WEAK-v1:5:10", std::nullopt},
      {"weak-v1:9223372036854775808:1", std::nullopt},
      {"weak-v1:abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Tag::parseWeak(c.tag), c.expected) << c.tag;
  // isWeak accepts a tag that parseWeak refuses, so a true result does not mean the parts can be
  // read.
  EXPECT_TRUE(Tag::isWeak("weak-v1:abc"));
  EXPECT_FALSE(Tag::isWeak("abc"));
}

// The distance must be strictly under one second: for a tag at 100, 99.5 and 100.99 match, while
// 99.0 and 101.0 do not.
TEST(ProviderContentVersionTag, WeakTagMatchesWithinOneSecondEitherSide) {
  struct Case {
    double at;
    std::int64_t size;
    bool matches;
  };
  const Case cases[] = {
      {99.5, 5, true}, {100.0, 5, true}, {100.99, 5, true}, {99.0, 5, false}, {101.0, 5, false}, {100.0, 6, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Tag::weakTag("weak-v1:5:100", c.size, seconds(c.at)), c.matches) << c.at;
  // The date is not floored first: 100.9 would become 100, a full second from 101, but the real
  // distance is 0.1.
  EXPECT_TRUE(Tag::weakTag("weak-v1:5:101", 5, seconds(100.9)));
}

TEST(ProviderContentVersionTag, MatchesPrefersHashesAndFallsBackToSizeAndSecond) {
  const std::optional<std::string> none;
  EXPECT_TRUE(Tag::matches("h", 1, seconds(1), "h", 2, seconds(500)));
  // A hash on one side only is a mismatch, even though size and time agree.
  EXPECT_FALSE(Tag::matches("h", 1, seconds(1), none, 1, seconds(1)));
  EXPECT_TRUE(Tag::matches("", 1, seconds(1), "", 9, seconds(9)));
  EXPECT_TRUE(Tag::matches(none, 3, seconds(100.2), none, 3, seconds(100.8)));
  // Two dates are compared by whole second, so 100.9 and 101.0 differ although only 0.1 apart;
  // 100.2 and 100.8 above both floor to 100.
  EXPECT_FALSE(Tag::weakMatches(3, seconds(100.9), 3, seconds(101.0)));
}

TEST(ProviderContentVersionTag, BaseTagIsTheHashTheWeakTagOfAFileOrNothing) {
  EXPECT_EQ(Tag::baseTag("", ItemKind::file, 5, seconds(100)), "weak-v1:5:100");
  // A folder has no weak tag to fall back on, so without a hash it gets none; with one, as in the
  // last check, the hash is used.
  EXPECT_EQ(Tag::baseTag(std::nullopt, ItemKind::folder, 5, seconds(100)), std::nullopt);
  EXPECT_EQ(Tag::baseTag("", ItemKind::package, 5, seconds(100)), std::nullopt);
  EXPECT_EQ(Tag::baseTag("abc", ItemKind::folder, 5, seconds(100)), "abc");
}

}  // namespace provider_content_version_tag_test
}  // namespace kestrova
