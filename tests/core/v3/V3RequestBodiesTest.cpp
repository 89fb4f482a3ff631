/*
 * Checks the JSON form of nine v3 request types in both directions. Encoding is compared with
 * literal JSON text, so key order, written defaults and omitted optionals are pinned to the byte.
 * Decoding goes through V3Protocol::decodeRequest, which turns an unreadable body into a V3Error
 * whose code depends on what was wrong, while readable values outside a sensible range come
 * through unchanged. The chunk upload body also has a second writer that fills a reused buffer,
 * and it is held to the same bytes as the ordinary encoder.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/v3/V3ChangesRequest.h"
#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3ItemsRequest.h"
#include "core/v3/V3ListRequest.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3RevalidateRequest.h"
#include "core/v3/V3SearchRequest.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "core/v3/V3UploadStartRequest.h"

namespace kestrova {
namespace v3_request_bodies_test {

// Failures surface here as V3Error, which is what the refusal test catches. V3Protocol::decode,
// used directly for the chunk body below, is a separate entry point.
template <class Request>
Request decodeRequest(std::string_view body) {
  return V3Protocol::decodeRequest<Request>(bytesOf(body));
}

// Turns the encoded bytes back into text so that a failed comparison prints readable JSON.
template <class Request>
std::string encoded(const Request& request) {
  return textOf(V3Protocol::encode(request));
}

// Works just for text that fromRawValue accepts, such as "Qw_-". Malformed cursors like "ab=="
// therefore appear in the refusal test as raw JSON and never pass through this helper.
V3Cursor cursor(std::string text) { return V3Cursor::fromRawValue(std::move(text)).value(); }

// The expected strings are exact, so a renamed key, a changed default or a different key order
// fails here. Defaults are written out (limit 1000 for list and changes, 200 for search, restart
// false), while an unset cursor, rootID, contents or replacingItemID leaves no key at all.
TEST(V3RequestBodies, EncodeSortedWithDefaultsWrittenAndAbsentOptionalsLeftOut) {
  // The contents row is chosen for its base64 text: the bytes of "hi?" give the 6-bit groups 26,
  // 6, 36 and 63, which is "aGk/". It shows that the standard alphabet is used and that the slash
  // is not escaped in the JSON. The query "a/b" checks the same for ordinary text.
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {encoded(V3ListRequest{.folderID = ItemID("f")}), R"({"folderID":"f","limit":1000})"},
      {encoded(V3ListRequest{.folderID = ItemID("f"), .cursor = cursor("Qw_-"), .limit = 7}),
       R"({"cursor":"Qw_-","folderID":"f","limit":7})"},
      {encoded(V3ItemsRequest{.ids = {}, .includeAncestors = false}), R"({"ids":[],"includeAncestors":false})"},
      {encoded(V3ChangesRequest{.since = V3Anchor("ep", 4)}), R"({"limit":1000,"since":"ep:4"})"},
      {encoded(V3RevalidateRequest{.folders = {{ItemID("f"), V3FolderVersion("ep", 2)}}}),
       R"({"folders":[{"folderID":"f","version":"ep.2"}]})"},
      {encoded(V3SearchRequest{.query = "a/b"}), R"({"limit":200,"query":"a/b"})"},
      {encoded(V3SearchRequest{.query = "q", .rootID = RootID("r"), .limit = 3, .cursor = cursor("c")}),
       R"({"cursor":"c","limit":3,"query":"q","rootID":"r"})"},
      {encoded(V3CreateRequest{.parentID = ItemID("p"), .name = "n", .kind = V3ItemKind::folder}),
       R"({"kind":"folder","name":"n","parentID":"p"})"},
      {encoded(V3CreateRequest{.parentID = ItemID("p"), .name = "n", .contents = bytesOf("hi?")}),
       R"({"contents":"aGk/","kind":"file","name":"n","parentID":"p"})"},
      {encoded(V3UploadStartRequest{.parentID = ItemID("p"), .name = "n", .size = 0}),
       R"({"name":"n","parentID":"p","size":0})"},
      {encoded(V3UploadStartRequest{.parentID = ItemID("p"), .name = "n", .size = 9, .replacingItemID = ItemID("i"),
                                    .baseContentHash = "weak-v1:9:100"}),
       R"({"baseContentHash":"weak-v1:9:100","name":"n","parentID":"p","replacingItemID":"i","size":9})"},
      {encoded(V3UploadChunkRequest{.uploadID = "upl-1", .offset = 0, .bytes = {}}),
       R"({"bytes":"","offset":0,"restart":false,"uploadID":"upl-1"})"},
      {encoded(V3UploadCommitRequest{.uploadID = "upl-1", .contentHash = "AB"}),
       R"({"contentHash":"AB","uploadID":"upl-1"})"},
  };
  // The left side is a std::string, so this compares characters and not pointers.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// There are two ways to produce a chunk body, and a receiver must not be able to tell them apart.
// Each case is written by writeV3UploadChunkBody, compared with the encoder's output and then
// decoded again.
TEST(V3RequestBodies, ChunkBodyWrittenInPlaceEqualsTheEncodedRequest) {
  // 70,001 is 3 * 23,333 + 2, so the base64 text of this block ends in a partial group with one
  // padding character. Together with the empty, one-byte and two-byte cases, this covers the
  // different group endings.
  Bytes large(70'001);
  // Because 7 and 256 share no factor, the pattern runs through all 256 byte values before it
  // repeats: index 0 gives 3, index 36 gives 255 and index 37 wraps to 6.
  for (std::size_t index = 0; index < large.size(); ++index) large[index] = static_cast<std::uint8_t>(index * 7 + 3);
  // The identifiers hold a quote, a backslash, a newline and a non-ASCII letter, so the in-place
  // writer has to escape exactly as the encoder does. The offset 9,007,199,254,740,993 is 2^53 +
  // 1, which a double cannot hold; a detour through floating point would change its last digit.
  const V3UploadChunkRequest cases[] = {
      {.uploadID = "upl-1", .offset = 0, .restart = false, .bytes = {}},
      {.uploadID = "upl-2", .offset = 0, .restart = true, .bytes = {0xff}},
      {.uploadID = "a/b\"c\\\n", .offset = -1, .restart = false, .bytes = {0, 1}},
      {.uploadID = "upl-\u00e9", .offset = 9'007'199'254'740'993, .restart = false, .bytes = large},
  };
  // One buffer across the cases, as a transfer reuses it: a longer body before leaves nothing behind.
  Bytes body = bytesOf(std::string(200'000, 'x'));
  for (const auto& request : cases) {
    // The buffer starts at 200,000 bytes, more than the largest case needs: 70,001 bytes become
    // 93,336 base64 characters plus a short frame. The first call must therefore shrink it, and
    // later calls must replace the previous body and not append to it.
    writeV3UploadChunkBody(request.uploadID, request.offset, request.restart, request.bytes, body);
    EXPECT_EQ(textOf(body), encoded(request)) << request.uploadID;
    // Equal text alone would not show that the body can be read, so it is also decoded and
    // compared field by field with the request that supplied it.
    EXPECT_EQ(V3Protocol::decode<V3UploadChunkRequest>(body), request) << request.uploadID;
  }
}

// Decoding checks form and leaves limits, sizes and offsets as sent. Code that uses a decoded
// request must do its own range checks, because 0, -3 and 5000 all arrive here as valid limits.
TEST(V3RequestBodies, DecodeWithTheirDefaults) {
  // Missing and null optionals read alike; unknown keys are ignored; no range is checked.
  for (const char* body : {R"({"folderID":"f"})", R"({"folderID":"f","cursor":null,"limit":null,"x":[1]})"}) {
    EXPECT_EQ(decodeRequest<V3ListRequest>(body), (V3ListRequest{.folderID = ItemID("f"), .limit = 1000})) << body;
  }
  // An explicit 0 has to stay 0. Treating it like a missing limit would silently turn it into
  // 1000.
  EXPECT_EQ(decodeRequest<V3ListRequest>(R"({"folderID":"f","limit":0})").limit, 0);
  EXPECT_EQ(decodeRequest<V3ListRequest>(R"({"folderID":"f","limit":5000,"cursor":"c-_"})"),
            (V3ListRequest{.folderID = ItemID("f"), .cursor = cursor("c-_"), .limit = 5000}));

  EXPECT_EQ(decodeRequest<V3ChangesRequest>(R"({"since":"ep:0"})"), (V3ChangesRequest{.since = V3Anchor("ep", 0)}));
  EXPECT_EQ(decodeRequest<V3ChangesRequest>(R"({"since":"ep:0","limit":null})").limit, 1000);
  EXPECT_EQ(decodeRequest<V3ChangesRequest>(R"({"since":"ep:0","limit":-3})").limit, -3);

  // An empty query is a readable value, in contrast to an empty rootID, which the refusal test
  // expects to fail.
  EXPECT_EQ(decodeRequest<V3SearchRequest>(R"({"query":""})"), (V3SearchRequest{.query = "", .limit = 200}));
  EXPECT_EQ(decodeRequest<V3SearchRequest>(R"({"query":"q","rootID":null,"cursor":null,"limit":201})"),
            (V3SearchRequest{.query = "q", .limit = 201}));

  // Repeated ids are kept in the order sent; the decoder does not merge them.
  EXPECT_EQ(decodeRequest<V3ItemsRequest>(R"({"ids":["a","a"],"includeAncestors":true})"),
            (V3ItemsRequest{.ids = {ItemID("a"), ItemID("a")}, .includeAncestors = true}));
  EXPECT_EQ(decodeRequest<V3RevalidateRequest>(R"({"folders":[]})"), V3RevalidateRequest{});

  EXPECT_EQ(decodeRequest<V3CreateRequest>(R"({"parentID":"p","name":"n","kind":"package"})"),
            (V3CreateRequest{.parentID = ItemID("p"), .name = "n", .kind = V3ItemKind::package}));
  // Empty base64 text is readable and gives zero bytes, so creating an empty file this way is not
  // an error.
  EXPECT_EQ(decodeRequest<V3CreateRequest>(R"({"parentID":"p","name":"n","kind":"file","contents":""})").contents,
            Bytes{});

  // A negative size passes the decoder, just as an out-of-range limit does.
  EXPECT_EQ(decodeRequest<V3UploadStartRequest>(R"({"parentID":"p","name":"n","size":-1,"replacingItemID":null})"),
            (V3UploadStartRequest{.parentID = ItemID("p"), .name = "n", .size = -1}));

  // "AAE=" is the two bytes 0 and 1. A restart that is missing and one that is null both read as
  // false.
  for (const char* body : {R"({"uploadID":"u","offset":5,"bytes":"AAE="})",
                           R"({"uploadID":"u","offset":5,"bytes":"AAE=","restart":null})"}) {
    EXPECT_EQ(decodeRequest<V3UploadChunkRequest>(body),
              (V3UploadChunkRequest{.uploadID = "u", .offset = 5, .restart = false, .bytes = {0, 1}}))
        << body;
  }
  EXPECT_TRUE(decodeRequest<V3UploadChunkRequest>(R"({"uploadID":"u","offset":0,"bytes":"","restart":true})").restart);
  // The identifier's form is the route's check, not the decoder's.
  EXPECT_EQ(decodeRequest<V3UploadCommitRequest>(R"({"uploadID":"","contentHash":"xyz"})").uploadID, "");
}

// Each row pairs a body with the code the caller must see. Missing keys, wrong JSON types, unknown
// kinds and bad base64 give protocolUnsupported. A cursor or anchor that is a string of the wrong
// shape has its own code, yet the number 7 as a cursor or 12 as an anchor is a type error and
// falls back to protocolUnsupported.
TEST(V3RequestBodies, RefuseUnreadableBodiesWithTheMappedCode) {
  using Decode = std::function<void(std::string_view)>;
  // The request type cannot be named when calling a templated lambda in the ordinary way, so an
  // empty std::type_identity value carries it and lets the compiler deduce it.
  auto as = []<class Request>(std::type_identity<Request>) -> Decode {
    // The decoded result is dropped because the table is concerned with what is thrown. This also
    // gives all the request types one common signature.
    return [](std::string_view body) { decodeRequest<Request>(body); };
  };
  const Decode list = as(std::type_identity<V3ListRequest>{});
  const Decode items = as(std::type_identity<V3ItemsRequest>{});
  const Decode changes = as(std::type_identity<V3ChangesRequest>{});
  const Decode revalidate = as(std::type_identity<V3RevalidateRequest>{});
  const Decode search = as(std::type_identity<V3SearchRequest>{});
  const Decode create = as(std::type_identity<V3CreateRequest>{});
  const Decode uploadStart = as(std::type_identity<V3UploadStartRequest>{});
  const Decode uploadChunk = as(std::type_identity<V3UploadChunkRequest>{});
  const Decode uploadCommit = as(std::type_identity<V3UploadCommitRequest>{});

  constexpr auto unsupported = V3ErrorCode::protocolUnsupported;
  const struct {
    const char* route;
    // Held by reference, so the named std::function objects above must outlive the table, which
    // they do as locals of the same test.
    const Decode& decode;
    const char* body;
    V3ErrorCode code;
  } cases[] = {
      {"list", list, R"({})", unsupported},
      {"list", list, R"({"folderID":""})", unsupported},
      {"list", list, R"({"folderID":"f","limit":"5"})", unsupported},
      {"list", list, R"({"folderID":"f","limit":2.5})", unsupported},
      {"list", list, R"({"folderID":"f","cursor":7})", unsupported},
      {"list", list, R"({"folderID":"f","cursor":"ab=="})", V3ErrorCode::cursorInvalid},
      {"list", list, R"({"folderID":"f","cursor":""})", V3ErrorCode::cursorInvalid},
      {"items", items, R"({"ids":["a"]})", unsupported},
      {"items", items, R"({"ids":["a",""],"includeAncestors":false})", unsupported},
      {"items", items, R"({"ids":"a","includeAncestors":false})", unsupported},
      {"items", items, R"({"ids":["a"],"includeAncestors":null})", unsupported},
      {"changes", changes, R"({"limit":5})", unsupported},
      {"changes", changes, R"({"since":12})", unsupported},
      {"changes", changes, R"({"since":"ep-12"})", V3ErrorCode::anchorMalformed},
      {"changes", changes, R"({"since":"ep:-1"})", V3ErrorCode::anchorMalformed},
      {"revalidate", revalidate, R"({})", unsupported},
      {"revalidate", revalidate, R"({"folders":[{"folderID":"f"}]})", unsupported},
      {"revalidate", revalidate, R"({"folders":[{"folderID":"f","version":"ep:1"}]})", unsupported},
      {"search", search, R"({"limit":5})", unsupported},
      {"search", search, R"({"query":"q","rootID":""})", unsupported},
      {"search", search, R"({"query":"q","cursor":"a+b"})", V3ErrorCode::cursorInvalid},
      {"create", create, R"({"parentID":"p","name":"n"})", unsupported},
      {"create", create, R"({"parentID":"p","name":"n","kind":"File"})", unsupported},
      {"create", create, R"({"parentID":"p","kind":"file"})", unsupported},
      {"create", create, R"({"parentID":"p","name":"n","kind":"file","contents":"a b"})", unsupported},
      {"uploadStart", uploadStart, R"({"parentID":"p","name":"n"})", unsupported},
      {"uploadStart", uploadStart, R"({"parentID":"p","name":"n","size":1.5})", unsupported},
      {"uploadStart", uploadStart, R"({"parentID":"p","name":"n","size":1,"replacingItemID":""})", unsupported},
      {"uploadChunk", uploadChunk, R"({"uploadID":"u","offset":0})", unsupported},
      {"uploadChunk", uploadChunk, R"({"uploadID":"u","offset":0,"bytes":"AAE"})", unsupported},
      {"uploadChunk", uploadChunk, R"({"uploadID":"u","offset":0,"bytes":"","restart":"yes"})", unsupported},
      {"uploadChunk", uploadChunk, R"({"uploadID":"u","bytes":""})", unsupported},
      {"uploadCommit", uploadCommit, R"({"uploadID":"u"})", unsupported},
      {"uploadCommit", uploadCommit, R"({"contentHash":"h","uploadID":5})", unsupported},
      {"uploadCommit", uploadCommit, "", unsupported},
  };
  for (const auto& c : cases) {
    try {
      c.decode(c.body);
      // Reached when decoding did not throw. ADD_FAILURE records the problem and lets the loop go
      // on, so one run lists all the rows that were wrongly accepted.
      ADD_FAILURE() << c.route << " accepted " << c.body;
    } catch (const V3Error& error) {
      // The caught error must equal one built from the code alone. An exception of another type is
      // not caught here and fails the test as a whole.
      EXPECT_EQ(error, V3Error(c.code)) << c.route << " " << c.body;
    }
  }
}

// Complements the literal comparisons above: here the encoder's own output is the input, with all
// fields of each request filled in.
TEST(V3RequestBodies, RoundTripThroughTheirJson) {
  const V3SearchRequest search{.query = "Caf\xC3\xA9/x", .rootID = RootID("r"), .limit = 5, .cursor = cursor("Zz")};
  EXPECT_EQ(decodeRequest<V3SearchRequest>(encoded(search)), search);
  // 1000 bytes leave a remainder of 1 after 333 groups of three, so the base64 text ends in two
  // padding characters.
  const V3UploadChunkRequest chunk{.uploadID = "upl-9", .offset = 1 << 20, .restart = true, .bytes = Bytes(1000, 0xFE)};
  EXPECT_EQ(decodeRequest<V3UploadChunkRequest>(encoded(chunk)), chunk);
  // The two folders differ in id and sequence, so a list that lost or swapped its entries would
  // not compare equal.
  const V3RevalidateRequest revalidate{.folders = {{ItemID("a"), V3FolderVersion("e", 1)}, {ItemID("b"), V3FolderVersion("e", 9)}}};
  EXPECT_EQ(decodeRequest<V3RevalidateRequest>(encoded(revalidate)), revalidate);
}

}  // namespace v3_request_bodies_test
}  // namespace kestrova
