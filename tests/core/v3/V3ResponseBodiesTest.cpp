/*
 * Checks the JSON form of the v3 response bodies: which keys are written, which may be missing
 * when read, and that values survive a round trip. Two record builders supply a folder and a file
 * as sample content, and thin wrappers around V3Protocol convert to and from text. Required keys
 * are tested generically, by encoding a full sample, removing one top-level key at a time and
 * decoding what is left. Failures in this direction are JsonError, not the V3Error that request
 * decoding gives. The last test covers equality and hashing of folder version claims.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/v3/V3ChangesResponse.h"
#include "core/v3/V3ItemsResponse.h"
#include "core/v3/V3ListResponse.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3RevalidateResponse.h"
#include "core/v3/V3SearchResponse.h"
#include "core/v3/V3UploadChunkResponse.h"
#include "core/v3/V3UploadStartResponse.h"

namespace kestrova {
namespace v3_response_bodies_test {

// The id doubles as the name, so records built from different ids differ in both. A folder carries
// childCount and folderVersion and leaves size and modifiedAt unset; fileRecord does the reverse,
// so lists that mix the two cover both sets of optional fields.
V3ItemRecord folderRecord(const char* id) {
  return V3ItemRecord{.itemID = ItemID(id), .parentID = ItemID("root"), .rootID = RootID("r"), .name = id,
                      .kind = V3ItemKind::folder, .generation = 1, .seq = 3, .childCount = 0,
                      .folderVersion = V3FolderVersion("ep", 3)};
}

// Uses a different parent, generation and sequence from folderRecord, so a mix-up between the two
// kinds shows in a comparison.
V3ItemRecord fileRecord(const char* id) {
  return V3ItemRecord{.itemID = ItemID(id), .parentID = ItemID("d"), .rootID = RootID("r"), .name = id,
                      .kind = V3ItemKind::file, .size = 5, .modifiedAt = 1700000000, .generation = 2, .seq = 4};
}

template <class Body>
std::string encoded(const Body& body) {
  return textOf(V3Protocol::encode(body));
}

// The body type has to be given explicitly, since it appears just in the return type and cannot be
// deduced from the text.
template <class Body>
Body decoded(const std::string& text) {
  return V3Protocol::decode<Body>(bytesOf(text));
}

// The top-level keys of an encoded object, in written order.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const JsonValue parsed = JsonParser::parse(text);
  for (const auto& member : parsed.asObject()) keys.push_back(member.key);
  return keys;
}

using Keys = std::vector<std::string>;

// Separates empty from absent. An empty items, missing, changes or hits list is still written as
// [], and false flags are written too. The keys that disappear are nextCursor when unset and
// deferred when empty.
TEST(V3ResponseBodies, LeaveOutOnlyTheAbsentOptionals) {
  const V3Anchor anchor("ep", 9);
  const V3Cursor next = V3Cursor::fromRawValue("nx").value();

  // With no nextCursor the key is missing altogether instead of being null; the middle page below
  // differs by having one.
  const V3ListResponse lastPage{.folder = folderRecord("d"), .pageAnchor = anchor, .items = {}};
  EXPECT_EQ(keysOf(encoded(lastPage)), (Keys{"folder", "items", "pageAnchor"}));
  V3ListResponse middlePage = lastPage;
  middlePage.items = {fileRecord("a")};
  middlePage.nextCursor = next;
  EXPECT_EQ(keysOf(encoded(middlePage)), (Keys{"folder", "items", "nextCursor", "pageAnchor"}));

  const V3ItemsResponse itemsAnswer{.items = {}, .missing = {}, .anchor = anchor};
  EXPECT_EQ(encoded(itemsAnswer), R"({"anchor":"ep:9","items":[],"missing":[]})");
  // Unlike missing, which is written even when empty, deferred appears once it has an entry.
  V3ItemsResponse withDeferred = itemsAnswer;
  withDeferred.deferred = {ItemID("x")};
  EXPECT_EQ(encoded(withDeferred), R"({"anchor":"ep:9","deferred":["x"],"items":[],"missing":[]})");

  const V3ChangesResponse quiet{.changes = {}, .anchor = anchor, .rootsVersion = 1};
  EXPECT_EQ(encoded(quiet), R"({"anchor":"ep:9","changes":[],"moreComing":false,"reset":false,"rootsVersion":1})");

  const V3RevalidateResponse current{.changed = {}, .missing = {}, .anchor = anchor};
  EXPECT_EQ(encoded(current), R"({"anchor":"ep:9","changed":[],"missing":[]})");

  const V3SearchResponse noHits{};
  EXPECT_EQ(encoded(noHits), R"({"ancestors":[],"hits":[]})");
  const V3SearchResponse hits{.hits = {{fileRecord("a"), {}}}, .ancestors = {}, .nextCursor = next};
  EXPECT_EQ(keysOf(encoded(hits)), (Keys{"ancestors", "hits", "nextCursor"}));
  // keysOf sees just the top level, so the empty ancestorIDs list inside a hit is looked for in
  // the text itself.
  EXPECT_NE(encoded(hits).find(R"("ancestorIDs":[])"), std::string::npos);

  EXPECT_EQ(encoded(V3UploadStartResponse{.uploadID = "upl-0f", .chunkSize = 524288}),
            R"({"chunkSize":524288,"uploadID":"upl-0f"})");
  EXPECT_EQ(encoded(V3UploadChunkResponse{.status = V3UploadChunkStatus::alreadyReceived, .receivedBytes = 10,
                                          .totalBytes = 20}),
            R"({"receivedBytes":10,"status":"alreadyReceived","totalBytes":20})");
}

// Samples are compared as whole values, so a field that is written but not read back, or the
// reverse, fails here.
TEST(V3ResponseBodies, RoundTripAndReadDefaults) {
  const V3Anchor anchor("ep", 9);
  // The order "b" then "a" is deliberately unsorted by name: decoding must keep the order in which
  // the items were sent.
  const V3ListResponse page{.folder = folderRecord("d"), .pageAnchor = anchor, .items = {folderRecord("b"), fileRecord("a")},
                            .nextCursor = V3Cursor::fromRawValue("AQ-_").value()};
  EXPECT_EQ(decoded<V3ListResponse>(encoded(page)), page);

  const V3ItemsResponse items{.items = {fileRecord("a")}, .missing = {ItemID("m")}, .anchor = anchor,
                              .deferred = {ItemID("z")}};
  EXPECT_EQ(decoded<V3ItemsResponse>(encoded(items)), items);
  // A null deferred reads as an empty list, the same value that leaves the key out when encoding.
  EXPECT_EQ(decoded<V3ItemsResponse>(R"({"anchor":"ep:9","items":[],"missing":[],"deferred":null})").deferred,
            std::vector<ItemID>{});

  // The two changes are opposite extremes: the move fills both parents and the item, while the
  // deletion has just an id and a sequence number. Both must come back with the same optionals set
  // and unset.
  const V3ChangesResponse changes{
      .changes = {V3Change{.op = V3ChangeOp::moved, .itemID = ItemID("a"), .seq = 8, .parentID = ItemID("d2"),
                           .previousParentID = ItemID("d"), .item = fileRecord("a")},
                  V3Change{.op = V3ChangeOp::deleted, .itemID = ItemID("b"), .seq = 9}},
      .anchor = anchor, .moreComing = true, .reset = false, .rootsVersion = 4};
  EXPECT_EQ(decoded<V3ChangesResponse>(encoded(changes)), changes);

  const V3RevalidateResponse revalidate{.changed = {{ItemID("d"), V3FolderVersion("ep", 7)}}, .missing = {ItemID("gone")},
                                        .anchor = anchor};
  EXPECT_EQ(decoded<V3RevalidateResponse>(encoded(revalidate)), revalidate);

  const V3SearchResponse search{.hits = {{fileRecord("a"), {ItemID("d"), ItemID("root")}}}, .ancestors = {folderRecord("d")}};
  EXPECT_EQ(decoded<V3SearchResponse>(encoded(search)), search);

  // Walks the enum's own case list, so a status added there is covered without editing this test.
  for (const auto status : allCases<V3UploadChunkStatus>()) {
    const V3UploadChunkResponse chunk{.status = status, .receivedBytes = 1, .totalBytes = 2};
    EXPECT_EQ(decoded<V3UploadChunkResponse>(encoded(chunk)), chunk);
  }

  // Carried in the answer envelope, a result comes back through get().
  const V3Response<V3ItemsResponse> envelope(items);
  EXPECT_EQ(V3Protocol::decode<V3Response<V3ItemsResponse>>(V3Protocol::encode(envelope)).get(), items);
}

// Dropping any required top-level key makes the body unreadable; dropping an optional one does not.
template <class Body>
void expectRequiredKeys(const Body& sample, const Keys& optionalKeys) {
  // The sample must have its optional fields filled in. A key that is not written is never removed
  // below, so its optionality would go untested.
  const std::string text = encoded(sample);
  const JsonValue parsed = JsonParser::parse(text);
  // For a full V3ItemsResponse the keys are anchor, deferred, items and missing, which makes four
  // trial bodies. The one without deferred must decode and the other three must throw.
  for (const auto& key : keysOf(text)) {
    JsonValue::Object members;
    for (const auto& member : parsed.asObject()) {
      // Copies every member except the one under test, so the remaining body is otherwise valid
      // and the missing key is the sole reason for a failure.
      if (member.key != key) members.push_back(member);
    }
    const std::string without = JsonWriter::write(JsonValue::object(std::move(members)), V3Protocol::makeEncoder());
    const bool optional = std::find(optionalKeys.begin(), optionalKeys.end(), key) != optionalKeys.end();
    if (optional) {
      EXPECT_NO_THROW(decoded<Body>(without)) << without;
    } else {
      // Expects JsonError specifically; another exception type fails the check.
      EXPECT_THROW(decoded<Body>(without), JsonError) << without;
    }
  }
}

// The samples are filled by position, so reordering the fields of a response type affects these
// lines even where the designated initializers elsewhere still compile.
TEST(V3ResponseBodies, RefuseMissingRequiredKeysAndUnknownStatus) {
  const V3Anchor anchor("ep", 1);
  const auto next = V3Cursor::fromRawValue("n").value();
  expectRequiredKeys(V3ListResponse{folderRecord("d"), anchor, {fileRecord("a")}, next}, {"nextCursor"});
  expectRequiredKeys(V3ItemsResponse{{fileRecord("a")}, {ItemID("m")}, anchor, {ItemID("z")}}, {"deferred"});
  // moreComing and reset are required when reading, although a sender that leaves them at false
  // still writes them. A body without them is refused, not taken as false.
  expectRequiredKeys(V3ChangesResponse{{}, anchor, true, true, 2}, {});
  expectRequiredKeys(V3RevalidateResponse{{{ItemID("d"), V3FolderVersion("ep", 2)}}, {ItemID("m")}, anchor}, {});
  expectRequiredKeys(V3SearchResponse{{{fileRecord("a"), {ItemID("d")}}}, {folderRecord("d")}, next}, {"nextCursor"});
  // The helper removes top-level keys and does not descend, so the nested hit type gets a call of
  // its own.
  expectRequiredKeys(V3SearchHit{fileRecord("a"), {ItemID("d")}}, {});
  expectRequiredKeys(V3UploadStartResponse{"upl-1", 524288}, {});
  expectRequiredKeys(V3UploadChunkResponse{V3UploadChunkStatus::offsetMismatch, 1, 2}, {});

  // The two counts are valid, so the status text alone makes the body unreadable. Unknown text
  // must throw and must not fall back to some default status.
  for (const char* status : {"Accepted", "rejected", ""}) {
    const std::string body = std::string(R"({"receivedBytes":0,"totalBytes":0,"status":")") + status + "\"}";
    EXPECT_THROW(decoded<V3UploadChunkResponse>(body), JsonError) << status;
  }
}

// Each variant differs from the first claim in exactly one part: sequence, epoch or folder. An
// equality that ignored one of the parts would fail one of the three checks.
TEST(V3FolderVersionClaim, EqualAndHashedOverFolderEpochAndSequence) {
  const V3FolderVersionClaim claim{ItemID("d"), V3FolderVersion("ep", 3)};
  const V3FolderVersionClaim otherSeq{ItemID("d"), V3FolderVersion("ep", 4)};
  const V3FolderVersionClaim otherEpoch{ItemID("d"), V3FolderVersion("eq", 3)};
  const V3FolderVersionClaim otherFolder{ItemID("e"), V3FolderVersion("ep", 3)};
  EXPECT_NE(claim, otherSeq);
  EXPECT_NE(claim, otherEpoch);
  EXPECT_NE(claim, otherFolder);
  // Five claims go in and four remain, because the last repeats the first. For that, equal claims
  // must hash alike; the other three must stay distinct even if their hashes collided.
  const std::unordered_set<V3FolderVersionClaim> claims{claim, otherSeq, otherEpoch, otherFolder,
                                                        {ItemID("d"), V3FolderVersion("ep", 3)}};
  EXPECT_EQ(claims.size(), 4u);
}

}  // namespace v3_response_bodies_test
}  // namespace kestrova
