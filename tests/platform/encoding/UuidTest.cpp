/*
 * Tests UUID parsing, random generation and the JSON form. Text is read in either case but written
 * in upper case, so two spellings of one identifier compare equal once parsed.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/encoding/Uuid.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace uuid_test {

TEST(Uuid, ReadsEitherCaseAndWritesUpperCase) {
  const auto lower = Uuid::fromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->uuidString(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(lower->bytes()[0], 0x0F);
  EXPECT_EQ(lower->bytes()[15], 0xF0);
  EXPECT_EQ(Uuid::fromString("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), lower);

  // Several of these have the right 36 characters and break a single rule: a hyphen in the wrong
  // place, an underscore for a hyphen, a letter beyond f, braces, or a plus sign that a number
  // parser would let through.
  for (const char* text : {"", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",
                           "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-", "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0",
                           "0g1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "{f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f}",
                           "+f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}) {
    EXPECT_EQ(Uuid::fromString(text), std::nullopt) << text;
  }
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid uuid = Uuid::random();
    const std::string text = uuid.uuidString();
    // Character 14 opens the third group and holds the version. Character 19 opens the fourth,
    // where the variant's top bits 10 allow only 8, 9, A or B.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::fromString(text), uuid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, TravelsInJsonAsItsText) {
  const Uuid uuid = Uuid::fromString("00000000-0000-4000-8000-00000000000a").value();
  EXPECT_EQ(Json::encode(uuid, JsonFormat{}), R"("00000000-0000-4000-8000-00000000000A")");
  EXPECT_EQ(Json::decode<Uuid>(R"("00000000-0000-4000-8000-00000000000a")", JsonFormat{}), uuid);
  // Bad text and a value that is no string at all raise the same error type.
  EXPECT_THROW(Json::decode<Uuid>(R"("not-a-uuid")", JsonFormat{}), JsonError);
  EXPECT_THROW(Json::decode<Uuid>("7", JsonFormat{}), JsonError);
}

}  // namespace uuid_test
}  // namespace kestrova
