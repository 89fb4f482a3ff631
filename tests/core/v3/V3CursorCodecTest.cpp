/*
 * Checks the paging cursor codec against independently computed fixtures, then at its size limits,
 * under tampering, and across scopes, epochs and keys. A cursor is a body of header, sort key, row
 * and optional digest, followed by a 16-byte tag, all in URL-safe base64; make() builds it and
 * open() returns a V3CursorPosition. Scope and epoch are not stored in the cursor but enter the
 * tag, so open() needs the same two values make() got. The last test covers how a position with a
 * shortened key gets the full one back through a resolver.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/v3/V3CursorCodec.h"
#include "core/v3/V3Error.h"
#include "platform/crypto/Hmac.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace v3_cursor_codec_test {

const std::string fixtureDir = std::string(KESTROVA_FIXTURES_DIR) + "/v3";

Bytes hexBytes(std::string_view text) { return Hex::decode(text).value(); }

// The bytes 00 to 1f. loadFixture() checks that the fixture was made with this same key, without
// which every tag would differ.
Bytes testKey() {
  Bytes key;
  for (std::uint8_t value = 0; value < 32; ++value) key.push_back(value);
  return key;
}

// Opening must fail with exactly the code-only cursorInvalid error.
void expectRefused(const V3CursorCodec& codec, const std::string& text, std::string_view scope, std::string_view epoch,
                   const std::string& context) {
  const auto cursor = V3Cursor::fromRawValue(text);
  if (!cursor) return;  // not even a cursor text: a request carrying it never reaches open()
  // Comparing with an error built from the code alone means a refusal carries no item, detail or
  // retry time, so the caller cannot tell a bad tag from a bad layout.
  try {
    codec.open(*cursor, scope, epoch);
    ADD_FAILURE() << "opened " << context;
  } catch (const V3Error& error) {
    EXPECT_EQ(error, V3Error(V3ErrorCode::cursorInvalid)) << context;
  }
}

// folderID matters only for the kind "list", query and rootID only for a search; an absent rootID
// stands for all roots. sortKey is the full key before any cut, and body is the decoded cursor
// without its tag.
struct FixtureCursor {
  std::string scopeKind;
  std::string folderID;
  std::optional<std::string> rootID;
  std::string query;
  std::string scopeText;
  std::string epoch;
  Bytes sortKey;
  std::int64_t rowID;
  Bytes body;
  std::string cursor;
};

// Cursors made by tests/fixtures/v3/cursor_oracle.py with Python's own HMAC, SHA-256, base64 and
// Unicode folding.
std::vector<FixtureCursor> loadFixture() {
  std::ifstream file(fixtureDir + "/cursors.json");
  std::stringstream contents;
  contents << file.rdbuf();
  const JsonValue root = JsonParser::parse(contents.str());
  const JsonReader document(root, JsonFormat{});
  // EXPECT and not ASSERT, because ASSERT returns void from the enclosing function and this one
  // returns a value.
  EXPECT_EQ(hexBytes(document.decode<std::string>("key")), testKey());
  std::vector<FixtureCursor> cursors;
  for (const auto& entry : document["cursors"].elements()) {
    const JsonReader scope = entry["scope"];
    // An absent folderID or query becomes an empty string, while rootID keeps its absence, since
    // that selects a different scope.
    FixtureCursor fixture{
        .scopeKind = scope.decode<std::string>("kind"),
        .folderID = scope.decodeIfPresent<std::string>("folderID").value_or(""),
        .rootID = scope.decodeIfPresent<std::string>("rootID"),
        .query = scope.decodeIfPresent<std::string>("query").value_or(""),
        .scopeText = entry.decode<std::string>("scopeText"),
        .epoch = entry.decode<std::string>("epoch"),
        .sortKey = hexBytes(entry.decode<std::string>("sortKey")),
        .rowID = entry.decode<std::int64_t>("rowID"),
        .body = hexBytes(entry.decode<std::string>("body")),
        .cursor = entry.decode<std::string>("cursor"),
    };
    cursors.push_back(std::move(fixture));
  }
  return cursors;
}

// Any kind other than "list" is treated as a search.
std::string scopeOf(const FixtureCursor& fixture) {
  if (fixture.scopeKind == "list") return V3CursorCodec::listScope(ItemID(fixture.folderID));
  const std::optional<RootID> rootID = fixture.rootID ? std::optional<RootID>(RootID(*fixture.rootID)) : std::nullopt;
  return V3CursorCodec::searchScope(fixture.query, rootID);
}

TEST(V3CursorCodec, MakesTheIndependentlyComputedCursorsAndOpensThem) {
  const V3CursorCodec codec(testKey());
  const auto fixtures = loadFixture();
  // Stops the test if the fixture is short; with an empty list the loop below would pass without
  // checking anything.
  ASSERT_EQ(fixtures.size(), 8u);
  for (const auto& fixture : fixtures) {
    const std::string scope = scopeOf(fixture);
    EXPECT_EQ(scope, fixture.scopeText);
    // make() adds no randomness, so equal inputs give equal text and the whole cursor can be
    // compared with the fixture.
    const V3Cursor cursor = codec.make(scope, fixture.epoch, fixture.sortKey, fixture.rowID);
    EXPECT_EQ(cursor.rawValue(), fixture.cursor) << fixture.scopeText;

    const Bytes decoded = Base64::decodeURL(cursor.rawValue()).value();
    // Has to hold before the next line, which takes body.size() bytes from decoded.
    ASSERT_EQ(decoded.size(), fixture.body.size() + V3CursorCodec::tagBytes);
    EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(fixture.body.size())), fixture.body);

    const V3CursorPosition position = codec.open(cursor, scope, fixture.epoch);
    EXPECT_EQ(position.rowID, fixture.rowID);
    // Strictly greater: a key of exactly maxSortKeyBytes is stored whole and has no digest.
    const bool cut = fixture.sortKey.size() > V3CursorCodec::maxSortKeyBytes;
    EXPECT_EQ(position.sortKeyIsPrefix, cut);
    if (cut) {
      EXPECT_EQ(position.sortKey, Bytes(fixture.sortKey.begin(), fixture.sortKey.begin() + 128));
      EXPECT_EQ(position.fullKeyDigest, V3CursorCodec::digest(fixture.sortKey));
    } else {
      EXPECT_EQ(position.sortKey, fixture.sortKey);
      EXPECT_EQ(position.fullKeyDigest, std::nullopt);
    }
  }
}

TEST(V3CursorCodec, BodyLayoutAtTheEdges) {
  const V3CursorCodec codec(testKey());
  const std::string scope = V3CursorCodec::listScope(ItemID("f"));

  // The documented example: key 00 61, row 5.
  const Bytes example = Base64::decodeURL(codec.make(scope, "e", hexBytes("0061"), 5).rawValue()).value();
  // Read in order: 01 version, 00 flag for an uncut key, 02 key length, 0061 the key, then row 5
  // as eight big-endian bytes. That makes 3 + 2 + 8 = 13, and the tag follows.
  EXPECT_EQ(Hex::encode(ByteView(example).first(13)), "01000200610000000000000005");

  // Shortest cursor: no key, row 0.
  const V3Cursor shortest = codec.make(scope, "e", {}, 0);
  // The body is 3 + 0 + 8 = 11 bytes, with the tag 27, and 27 / 3 * 4 = 36 characters.
  EXPECT_EQ(shortest.rawValue().size(), 36u);
  EXPECT_EQ(Base64::decodeURL(shortest.rawValue())->size(), V3CursorCodec::minimumCursorBytes);

  // 128 bytes go in whole; 129 are cut to 128 and followed by the digest of all 129.
  const Bytes whole(128, 0x41);
  const Bytes longer(129, 0x41);
  const Bytes wholeBytes = Base64::decodeURL(codec.make(scope, "e", whole, 1).rawValue()).value();
  const Bytes cutBytes = Base64::decodeURL(codec.make(scope, "e", longer, 1).rawValue()).value();
  EXPECT_EQ(wholeBytes[1], 0);
  EXPECT_EQ(wholeBytes[2], 128);
  EXPECT_EQ(wholeBytes.size(), 3u + 128 + 8 + 16);
  EXPECT_EQ(cutBytes[1], 1);
  EXPECT_EQ(cutBytes[2], 128);
  EXPECT_EQ(cutBytes.size(), 3u + 128 + 8 + 16 + 16);
  // The digest starts after header, key and row, at 3 + 128 + 8 = 139, and ends at 155; the last
  // 16 of the 171 bytes are the tag.
  EXPECT_EQ(Bytes(cutBytes.begin() + 139, cutBytes.begin() + 155), V3CursorCodec::digest(longer));

  // Longest cursor: cut key, digest and tag, 171 bytes, still a valid cursor text.
  const V3Cursor longest = codec.make(scope, "e", Bytes(4000, 0xFF), -1);
  // However long the key, 128 bytes of it are kept, so 171 bytes is the ceiling, and 171 / 3 * 4 =
  // 228 characters. Runs of FF encode to the last character of the alphabet, which is a slash in
  // plain base64 and an underscore in the URL form, so this cursor would expose the wrong alphabet
  // below.
  EXPECT_EQ(longest.rawValue().size(), 228u);
  for (const auto& text : {shortest.rawValue(), longest.rawValue()}) {
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  }
}

TEST(V3CursorCodec, RefusesEveryBitFlipAndEveryTruncation) {
  const V3CursorCodec codec(testKey());
  const std::string scope = V3CursorCodec::listScope(ItemID("folder"));
  // One key for each shape of body: no key, a short key, and a key of 129 bytes that is cut and
  // brings a digest.
  for (const Bytes& sortKey : {Bytes{}, hexBytes("0061"), Bytes(129, 0x62)}) {
    const V3Cursor cursor = codec.make(scope, "e1", sortKey, 42);
    const Bytes bytes = Base64::decodeURL(cursor.rawValue()).value();

    // Covers header, key, row, digest and tag alike. The cursor without a key has 27 bytes, hence
    // 216 flips.
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      Bytes flipped = bytes;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      expectRefused(codec, Base64::encodeURL(flipped), scope, "e1", "bit " + std::to_string(bit));
    }
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      expectRefused(codec, Base64::encodeURL(ByteView(bytes).first(length)), scope, "e1",
                    "bytes cut to " + std::to_string(length));
    }
    // Cutting the text differs from cutting the bytes: it also leaves lengths that are not whole
    // groups of four characters.
    for (std::size_t length = 1; length < cursor.rawValue().size(); ++length) {
      expectRefused(codec, cursor.rawValue().substr(0, length), scope, "e1", "text cut to " + std::to_string(length));
    }
    // With one byte more, the last 16 bytes are no longer the tag that was computed.
    Bytes extended = bytes;
    extended.push_back(0);
    expectRefused(codec, Base64::encodeURL(extended), scope, "e1", "one byte appended");
  }
}

TEST(V3CursorCodec, RefusesWellTaggedBodiesThatBreakTheLayout) {
  // Bodies sealed with a correct tag but an impossible header: only the layout check stops them.
  const Bytes key = testKey();
  const std::string scope = "list:f";
  // Rebuilds the tagged message by hand: a fixed prefix, then scope and epoch each behind a
  // four-byte big-endian length, then the body. For "list:f" the length bytes are 00 00 00 06.
  // This has to follow the codec's own format exactly, or the cases below would be refused for
  // their tag and prove nothing about the layout.
  auto sealed = [&](const Bytes& body) {
    Bytes message = bytesOf("kestrova-cursor-v1");
    for (const std::string_view text : {std::string_view(scope), std::string_view("e")}) {
      const auto length = static_cast<std::uint32_t>(text.size());
      message.insert(message.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
      message.insert(message.end(), text.begin(), text.end());
    }
    message.insert(message.end(), body.begin(), body.end());
    const auto code = Hmac::sha256(key, message);
    Bytes cursor = body;
    // Only the first 16 of the 32 HMAC bytes go into the cursor.
    cursor.insert(cursor.end(), code.begin(), code.begin() + 16);
    return Base64::encodeURL(cursor);
  };
  const V3CursorCodec codec(key);
  const Bytes row(8, 0);
  // keyBytes is independent of the length byte in header, so a body can claim one key length and
  // hold another.
  auto body = [&](std::initializer_list<std::uint8_t> header, std::size_t keyBytes, std::size_t digestBytes) {
    Bytes out(header);
    out.insert(out.end(), keyBytes, 0x61);
    out.insert(out.end(), row.begin(), row.end());
    out.insert(out.end(), digestBytes, 0x07);
    return out;
  };
  // The sealing helper is right: a sound body opens.
  EXPECT_NO_THROW(codec.open(*V3Cursor::fromRawValue(sealed(body({1, 0, 2}, 2, 0))), scope, "e"));

  // Each body breaks one rule. With length 129 the sizes agree, 3 + 129 + 8 = 140, so only the
  // limit of 128 can refuse it. With length byte 9 the header calls for 3 + 9 + 8 = 20 bytes where
  // 13 are present.
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"version 0", body({0, 0, 2}, 2, 0)},
      {"version 2", body({2, 0, 2}, 2, 0)},
      {"flag 2", body({1, 2, 2}, 2, 0)},
      {"key length 129", body({1, 0, 129}, 129, 0)},
      {"cut key shorter than 128", body({1, 1, 127}, 127, 16)},
      {"cut key without digest", body({1, 1, 128}, 128, 0)},
      {"uncut key with digest bytes", body({1, 0, 2}, 2, 16)},
      {"length byte above the bytes present", body({1, 0, 9}, 2, 0)},
  };
  for (const auto& c : cases) expectRefused(codec, sealed(c.body), scope, "e", c.name);

  // Decoded lengths of 26 bytes, and texts that are no base64 at all.
  expectRefused(codec, Base64::encodeURL(Bytes(26, 1)), scope, "e", "26 bytes");
  // Five characters leave one over after a group of four, and one character carries 6 bits, too
  // few for a byte.
  expectRefused(codec, "AAAAA", scope, "e", "length 1 mod 4");
  expectRefused(codec, "A", scope, "e", "one character");
}

TEST(V3CursorCodec, BindsScopeEpochAndKey) {
  // Every refusal here uses a cursor that is intact and differs only in what open() is told. In
  // the shifted case, "list:a" with "bep1" and "list:ab" with "ep1" would both join to
  // "list:abep1" if no lengths were written.
  const V3CursorCodec codec(testKey());
  const auto folderA = V3CursorCodec::listScope(ItemID("a"));
  const V3Cursor listCursor = codec.make(folderA, "ep1", hexBytes("0061"), 5);
  EXPECT_NO_THROW(codec.open(listCursor, folderA, "ep1"));
  expectRefused(codec, listCursor.rawValue(), V3CursorCodec::listScope(ItemID("b")), "ep1", "another folder");
  expectRefused(codec, listCursor.rawValue(), folderA, "ep2", "another epoch");
  expectRefused(V3CursorCodec(Bytes(32, 7)), listCursor.rawValue(), folderA, "ep1", "another key");
  // Length prefixes keep scope and epoch apart: moving a byte across the boundary changes the tag.
  expectRefused(codec, codec.make("list:a", "bep1", {}, 0).rawValue(), "list:ab", "ep1", "shifted boundary");

  const auto search = V3CursorCodec::searchScope("Report", RootID("r1"));
  const V3Cursor searchCursor = codec.make(search, "ep1", hexBytes("01"), 9);
  // Same query in other letter case or normalization: the same scope.
  EXPECT_EQ(codec.open(searchCursor, V3CursorCodec::searchScope("rEPORT", RootID("r1")), "ep1").rowID, 9);
  expectRefused(codec, searchCursor.rawValue(), V3CursorCodec::searchScope("Report", RootID("r2")), "ep1", "another root");
  expectRefused(codec, searchCursor.rawValue(), V3CursorCodec::searchScope("Report", std::nullopt), "ep1", "all roots");
  expectRefused(codec, searchCursor.rawValue(), V3CursorCodec::searchScope("Reports", RootID("r1")), "ep1", "another query");
  // The separator is a 0x00 byte, so root "r1" + query "x" never meets root "r1x" + query "".
  EXPECT_NE(V3CursorCodec::searchScope("x", RootID("r1")), V3CursorCodec::searchScope("", RootID("r1x")));
  // The explicit length 13 is 7 for "search:", 1 for the zero byte and 5 for the folded query;
  // without it the string would end at the zero byte. With no root, nothing stands between the
  // colon and the separator.
  EXPECT_EQ(V3CursorCodec::searchScope("Caf\xC3\xA9", std::nullopt), std::string("search:\0caf\xC3\xA9", 13));

  const Bytes randomKey = V3CursorCodec::randomCursorKey();
  EXPECT_EQ(randomKey.size(), 32u);
  EXPECT_NE(randomKey, V3CursorCodec::randomCursorKey());
  // A 16-byte key is enough to build a codec.
  EXPECT_NO_THROW(V3CursorCodec(Bytes(16, 1)).open(V3CursorCodec(Bytes(16, 1)).make("s", "e", {}, 0), "s", "e"));
}

TEST(V3CursorPosition, RecoversTheExactKeyOnlyWhileTheRowIsUnchanged) {
  const V3CursorCodec codec(testKey());
  int resolverCalls = 0;
  auto resolver = [&](std::optional<Bytes> answer) {
    // answer is copied because the returned lambda outlives the call to resolver(), while the
    // counter is shared by reference.
    return [&, answer](std::int64_t) {
      ++resolverCalls;
      return answer;
    };
  };

  const V3CursorPosition uncut = codec.open(codec.make("s", "e", hexBytes("0061"), 3), "s", "e");
  // An uncut key comes straight from the cursor. The resolver's different answer, 09, and the call
  // count both show it is not asked.
  EXPECT_EQ(uncut.exactKey(resolver(Bytes{9})), hexBytes("0061"));
  EXPECT_EQ(resolverCalls, 0);
  // False even for its own key: an uncut position has no digest to compare with.
  EXPECT_FALSE(uncut.isFullKey(hexBytes("0061")));

  Bytes full(200, 0x61);
  // The changed byte is number 200, past the stored prefix, so the digest alone can notice it.
  full.back() = 0x7A;
  const V3CursorPosition cut = codec.open(codec.make("s", "e", full, 3), "s", "e");
  EXPECT_EQ(cut.exactKey(resolver(full)), full);
  EXPECT_TRUE(cut.isFullKey(full));

  Bytes renamedTail = full;
  renamedTail.back() = 0x79;  // same 128-byte prefix, another digest
  Bytes otherPrefix = full;
  otherPrefix[0] = 0x62;
  // In turn: same prefix but another tail, another prefix, the bare 128-byte prefix, and no key
  // for the row at all. Each yields nullopt, so a caller never continues from a key that may have
  // moved.
  for (const auto& answer : {std::optional<Bytes>(renamedTail), std::optional<Bytes>(otherPrefix),
                             std::optional<Bytes>(Bytes(full.begin(), full.begin() + 128)), std::optional<Bytes>()}) {
    EXPECT_EQ(cut.exactKey(resolver(answer)), std::nullopt);
  }
  EXPECT_FALSE(cut.isFullKey(renamedTail));

  // A cut position without a digest cannot confirm a candidate, so even the right key is turned
  // down.
  V3CursorPosition withoutDigest = cut;
  withoutDigest.fullKeyDigest.reset();
  EXPECT_EQ(withoutDigest.exactKey(resolver(full)), std::nullopt);

  // The resolver's own exception passes through, which keeps a failing store distinct from a
  // changed row.
  const auto failing = [](std::int64_t) -> std::optional<Bytes> { throw std::runtime_error("store closed"); };
  EXPECT_THROW(cut.exactKey(failing), std::runtime_error);
}

}  // namespace v3_cursor_codec_test
}  // namespace kestrova
