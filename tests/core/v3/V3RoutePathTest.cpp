/*
 * Checks how request targets map to v3 routes and back, which upload identifiers are accepted, and
 * how a route is written in JSON. Matching is exact: a query, fragment, extra segment or change of
 * case yields no route. The path and the JSON form share the same hyphenated wire text, which
 * differs from the enum's case names.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/v3/V3Protocol.h"
#include "core/v3/V3RoutePath.h"

namespace kestrova {
namespace v3_route_path_test {

// Even a bare "?" with nothing after it, or a trailing slash, makes the target unknown. Nothing is
// trimmed or normalised before matching.
TEST(V3RoutePath, ParsesOnlyTheExactRouteTargets) {
  const std::string prefix(V3Protocol::pathPrefix);
  struct Case {
    std::string target;
    std::optional<V3Route> expected;
  };
  const Case cases[] = {
      {prefix + "list", V3Route::list},
      {prefix + "upload-start", V3Route::uploadStart},
      {prefix + "upload-commit", V3Route::uploadCommit},
      {prefix + "list?limit=5", std::nullopt},
      {prefix + "list?", std::nullopt},
      {prefix + "list#top", std::nullopt},
      {prefix + "list/", std::nullopt},
      {prefix + "List", std::nullopt},
      {prefix + "uploadStart", std::nullopt},  // the case name is not the wire text
      {prefix + "list/extra", std::nullopt},
      {prefix, std::nullopt},
      {"/kestrova/v3", std::nullopt},
      {"/kestrova/v2/list", std::nullopt},
      {"/Kestrova/v3/list", std::nullopt},
      {"//kestrova/v3/list", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = V3RoutePath::fromTarget(c.target);
    // ASSERT stops the test on a mismatch, which keeps the dereference of c.expected below valid:
    // once parsed has a value, expected has one too.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.target;
    if (parsed) {
      EXPECT_EQ(parsed->route, *c.expected) << c.target;
    }
  }
}

// Collecting the routes in a set also exercises their hash and equality: two routes that compared
// equal would leave fewer than ten entries.
TEST(V3RoutePath, EveryRouteRoundTripsThroughItsPath) {
  std::unordered_set<V3RoutePath> seen;
  int reads = 0;
  for (const V3Route route : allCases<V3Route>()) {
    const V3RoutePath routePath{route};
    EXPECT_EQ(V3RoutePath::fromTarget(routePath.path()), routePath) << routePath.path();
    EXPECT_EQ(routePath.method(), "POST");
    if (routePath.isRead()) ++reads;
    seen.insert(routePath);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(reads, 6);
  // The round trip would pass with any consistent spelling, so one path is pinned literally. The
  // two checks after it do the same for the read count, which a swapped pair of routes would not
  // change.
  EXPECT_EQ(V3RoutePath{V3Route::uploadChunk}.path(), "/kestrova/v3/upload-chunk");
  EXPECT_TRUE(V3RoutePath{V3Route::search}.isRead());
  EXPECT_FALSE(V3RoutePath{V3Route::create}.isRead());
}

TEST(V3RoutePath, UploadIdentifiersAreOneToSixtyFourAlphabetBytes) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"Az09-_", true},
      {"0f3a9c", true},
      {"has.dot", false},
      {"has space", false},
      {"caf\xC3\xA9", false},  // a non-ASCII letter
      {"slash/inside", false},
      {std::string("nul\0", 4), false},
  };
  // Length is tested on both sides of the limit, 64 and 65. The NUL case is built with an explicit
  // length of 4; without it the string would end at "nul" and be valid.
  for (const auto& c : cases) EXPECT_EQ(V3RoutePath::isValidUploadID(c.text), c.valid) << c.text;
}

TEST(V3RoutePath, RouteTravelsAsItsWireTextInJson) {
  EXPECT_EQ(textOf(V3Protocol::encode(V3Route::uploadStart)), "\"upload-start\"");
  EXPECT_EQ(V3Protocol::decode<V3Route>(bytesOf("\"upload-chunk\"")), V3Route::uploadChunk);
  EXPECT_THROW(V3Protocol::decode<V3Route>(bytesOf("\"uploadChunk\"")), JsonError);
  // Looking up unknown text directly gives an empty result, whereas the JSON decoder above throws
  // for it.
  EXPECT_EQ(fromRawValue<V3Route>("Hello"), std::nullopt);
}

}  // namespace v3_route_path_test
}  // namespace kestrova
