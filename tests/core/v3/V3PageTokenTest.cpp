#include <gtest/gtest.h>

#include <string>

#include "core/v3/V3PageToken.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace v3_page_token_test {

Bytes hexBytes(std::string_view text) { return Hex::decode(text).value(); }

V3Cursor cursor(std::string text) { return V3Cursor::fromRawValue(std::move(text)).value(); }

TEST(V3PageToken, WritesTheFixedLayouts) {
  const struct {
    const char* name;
    V3PageToken token;
    const char* pageDataHex;
  } cases[] = {
      {"first", V3PageToken::first(), ""},
      // magic "KVP1", kind 1, length 0, no key, "item-6"
      {"local, empty key", V3PageToken::local({}, ItemID("item-6")), "4b56503101" "0000" "6974656d2d36"},
      {"local", V3PageToken::local(hexBytes("0161"), ItemID("i")), "4b56503101" "0002" "0161" "69"},
      // kind 2, generation -1 as eight 0xFF, cursor "Ab-_"
      {"remote, generation -1", V3PageToken::remote(cursor("Ab-_"), -1), "4b56503102" "ffffffffffffffff" "41622d5f"},
      {"remote", V3PageToken::remote(cursor("z"), 258), "4b56503102" "0000000000000102" "7a"},
  };
  for (const auto& c : cases) {
    const Bytes pageData = c.token.pageData();
    EXPECT_EQ(Hex::encode(pageData), c.pageDataHex) << c.name;
    EXPECT_EQ(V3PageToken(pageData), c.token) << c.name;
  }
  EXPECT_EQ(V3PageToken::local({}, ItemID("item-6")).pageData().size(), 13u);

  // A long key and a 256-character cursor survive the trip.
  const V3PageToken longLocal = V3PageToken::local(Bytes(65535, 0x00), ItemID("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(V3PageToken(longLocal.pageData()), longLocal);
  const V3PageToken longRemote = V3PageToken::remote(cursor(std::string(256, 'A')), INT64_MIN);
  EXPECT_EQ(V3PageToken(longRemote.pageData()), longRemote);
  ASSERT_NE(V3PageToken(longRemote.pageData()).asRemote(), nullptr);
  EXPECT_EQ(V3PageToken(longRemote.pageData()).asRemote()->listingGeneration, INT64_MIN);
}

TEST(V3PageToken, ReadsAnythingElseAsFirst) {
  const char* const garbage[] = {
      "",
      "4b56503101",                                  // 5 bytes
      "4b56503102ffffffffffffffff",                  // remote without a cursor
      "4b565031020000000000000001" "3d",             // cursor "="
      "4b565031020000000000000001" "4120",           // cursor "A "
      "4b565031020000000000000001" "c3a9",           // non-ASCII cursor
      "4b56503101" "00",                             // local without a full length field
      "4b56503101" "0002" "0161",                    // length claims the rest: no identifier left
      "4b56503101" "0003" "0161",                    // length beyond the data
      "4b56503101" "0000" "ff",                      // identifier not UTF-8
      "4b56503101" "0000" "c3",                      // identifier cut inside a character
      "4b56503103" "0000" "69",                      // kind 3
      "4b56503100" "0000" "69",                      // kind 0
      "4b56503201" "0000" "69",                      // another magic
      "6b76703101" "0000" "69",                      // magic in lower case
  };
  for (const char* hex : garbage) {
    EXPECT_TRUE(V3PageToken(hexBytes(hex)).isFirst()) << hex;
  }
  EXPECT_TRUE(V3PageToken(Bytes(5, 0x4b)).isFirst());

  // A cursor part of 257 characters is past the cursor's length.
  Bytes tooLong = hexBytes("4b565031020000000000000001");
  tooLong.insert(tooLong.end(), 257, 'A');
  EXPECT_TRUE(V3PageToken(tooLong).isFirst());
  tooLong.pop_back();
  EXPECT_FALSE(V3PageToken(tooLong).isFirst());
}

TEST(V3PageToken, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(V3PageToken::first(), V3PageToken(Bytes{}));
  EXPECT_NE(V3PageToken::local(hexBytes("01"), ItemID("a")), V3PageToken::local(hexBytes("02"), ItemID("a")));
  EXPECT_NE(V3PageToken::local(hexBytes("01"), ItemID("a")), V3PageToken::local(hexBytes("01"), ItemID("b")));
  EXPECT_NE(V3PageToken::remote(cursor("c"), 1), V3PageToken::remote(cursor("c"), 2));
  EXPECT_NE(V3PageToken::remote(cursor("c"), 1), V3PageToken::first());
}

}  // namespace v3_page_token_test
}  // namespace kestrova
