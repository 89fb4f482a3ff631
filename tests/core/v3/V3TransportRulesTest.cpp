/*
 * Runs the V3 rule checks with values on both sides of each boundary and compares the exact error,
 * not merely that one was thrown. Rules that throw go through failureOf, which turns a V3Error
 * into a value, so passing and refusing cases can share one table. Rules that return an answer,
 * such as replaceConflict or clientSupports, are compared directly. Nothing is shared between
 * tests except the constant limitExceeded and the small builders at the top, so tests can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/v3/V3ClientResponseRule.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3HelloRules.h"
#include "core/v3/V3LegacyConflictBody.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3RequestRules.h"
#include "core/v3/V3UploadRules.h"

namespace kestrova {
namespace v3_transport_rules_test {

// The error a check throws, or nothing when it passes.
std::optional<V3Error> failureOf(const std::function<void()>& check) {
  // Only V3Error becomes a value. Any other exception leaves this helper and fails the test, so an
  // unexpected failure is not mistaken for a refusal.
  try {
    check();
  } catch (const V3Error& error) {
    return error;
  }
  return std::nullopt;
}

// Built from the code alone, so a comparison with it also expects an error without further detail.
const V3Error limitExceeded(V3ErrorCode::limitExceeded);

// The detail is part of what is compared: two conflicts with different reasons are different
// errors here.
V3Error conflict(std::string_view detail) { return V3Error(V3ErrorCode::conflict, std::nullopt, std::string(detail)); }

// Every maximum is a different number, so a check that reads the wrong field shows up. A list
// limit of 6, for example, must be refused by listMax 5 although changesMax 6 would let it
// through.
V3Limits smallLimits() {
  V3Limits limits;
  limits.listMax = 5;
  limits.changesMax = 6;
  limits.searchMax = 7;
  limits.itemsMax = 2;
  limits.revalidateMax = 3;
  limits.inlineCreateMaxBytes = 4;
  return limits;
}

// Numbers the IDs from item-0, so no two are equal and a batch counts the same with or without
// duplicates removed. A count of 0 gives an empty batch.
std::vector<ItemID> ids(int count) {
  std::vector<ItemID> all;
  for (int index = 0; index < count; ++index) all.emplace_back("item-" + std::to_string(index));
  return all;
}

// As with ids, each claim names its own folder, so only the length of the batch decides the
// outcome.
std::vector<V3FolderVersionClaim> claims(int count) {
  std::vector<V3FolderVersionClaim> all;
  for (int index = 0; index < count; ++index) all.push_back({ItemID("f-" + std::to_string(index)), V3FolderVersion("0f3a9c", index)});
  return all;
}

TEST(V3RequestRules, PageAndBatchLimitsAreCheckedNeverClamped) {
  const V3Limits limits = smallLimits();
  struct Case {
    const char* name;
    std::function<void()> check;
    bool refused;
  };
  // The inner lambda copies both limit and limits. It runs only after this outer call has
  // returned, when a reference to the parameter limit would be dangling.
  const auto list = [&](std::int64_t limit) { return [=] { V3RequestRules::check(V3ListRequest{ItemID("f"), std::nullopt, limit}, limits); }; };
  const auto changes = [&](std::int64_t limit) {
    return [=] { V3RequestRules::check(V3ChangesRequest{V3Anchor("0f3a9c", 1), limit}, limits); };
  };
  const auto search = [&](std::int64_t limit) {
    return [=] { V3RequestRules::check(V3SearchRequest{"q", std::nullopt, limit, std::nullopt}, limits); };
  };
  const auto items = [&](int count) { return [=] { V3RequestRules::check(V3ItemsRequest{ids(count), false}, limits); }; };
  const auto revalidate = [&](int count) { return [=] { V3RequestRules::check(V3RevalidateRequest{claims(count)}, limits); }; };
  // Zero means different things in the two groups: a page limit of 0 is refused, while a batch of
  // 0 entries passes. In both groups the maximum itself is allowed and one more is refused.
  const Case cases[] = {
      {"list 0", list(0), true},          {"list -1", list(-1), true},      {"list 1", list(1), false},
      {"list max", list(5), false},       {"list max+1", list(6), true},    {"changes 0", changes(0), true},
      {"changes max", changes(6), false}, {"changes max+1", changes(7), true}, {"search 0", search(0), true},
      {"search max", search(7), false},   {"search max+1", search(8), true},
      {"items empty", items(0), false},   {"items max", items(2), false},   {"items max+1", items(3), true},
      {"revalidate empty", revalidate(0), false}, {"revalidate max", revalidate(3), false},
      {"revalidate max+1", revalidate(4), true},
  };
  for (const auto& c : cases) {
    const auto failure = failureOf(c.check);
    EXPECT_EQ(failure.has_value(), c.refused) << c.name;
    // The error is read only if there is one. A case that wrongly passes has already been reported
    // by the check on has_value.
    if (failure) {
      EXPECT_EQ(*failure, limitExceeded) << c.name;
    }
  }
}

TEST(V3RequestRules, AMaximumBelowOneRefusesEveryRequestItGoverns) {
  // These maxima are 0 or negative, and each request below is as small as it can be. Comparing
  // sizes alone would not refuse them all: an empty items batch has 0 entries, which is not more
  // than itemsMax 0, yet it must fail. The maximum therefore has to be tested by itself, also for
  // the empty inline contents.
  V3Limits closed;
  closed.listMax = 0;
  closed.changesMax = -3;
  closed.searchMax = 0;
  closed.itemsMax = 0;
  closed.revalidateMax = -1;
  closed.inlineCreateMaxBytes = 0;
  const std::function<void()> checks[] = {
      [&] { V3RequestRules::check(V3ListRequest{ItemID("f"), std::nullopt, 1}, closed); },
      [&] { V3RequestRules::check(V3ChangesRequest{V3Anchor("0f3a9c", 1), 1}, closed); },
      [&] { V3RequestRules::check(V3SearchRequest{"q", std::nullopt, 1, std::nullopt}, closed); },
      [&] { V3RequestRules::check(V3ItemsRequest{{}, false}, closed); },
      [&] { V3RequestRules::check(V3RevalidateRequest{{}}, closed); },
      [&] { V3RequestRules::check(V3CreateRequest{ItemID("p"), "a.txt", V3ItemKind::file, Bytes()}, closed); },
  };
  for (std::size_t index = 0; index < std::size(checks); ++index) {
    EXPECT_EQ(failureOf(checks[index]), limitExceeded) << "check " << index;
  }
  // What the closed limits do not govern still passes: a create without inline contents.
  EXPECT_EQ(failureOf([&] { V3RequestRules::check(V3CreateRequest{ItemID("p"), "d", V3ItemKind::folder, std::nullopt}, closed); }),
            std::nullopt);
}

TEST(V3RequestRules, CreateAndUploadMessages) {
  const V3Limits limits = smallLimits();
  const auto create = [&](V3ItemKind kind, std::optional<Bytes> contents) {
    return failureOf([&] { V3RequestRules::check(V3CreateRequest{ItemID("p"), "n", kind, contents}, limits); });
  };
  // Contents that are present but empty still count as contents, so the folder is refused. Only an
  // absent value, as two lines below, is accepted.
  EXPECT_EQ(create(V3ItemKind::folder, Bytes()), conflict("contentsNotAllowed"));
  EXPECT_EQ(create(V3ItemKind::package, bytesOf("xxxxxxxx")), conflict("contentsNotAllowed"));  // kind before size
  EXPECT_EQ(create(V3ItemKind::folder, std::nullopt), std::nullopt);
  // inlineCreateMaxBytes is 4 here, so four bytes just fit and the five bytes of the next case do
  // not.
  EXPECT_EQ(create(V3ItemKind::file, bytesOf("abcd")), std::nullopt);
  EXPECT_EQ(create(V3ItemKind::file, bytesOf("abcde")), limitExceeded);

  // Uses default limits, since only the sign of the size is under test: -1 is refused and 0, an
  // empty file, may start.
  const auto start = [&](std::int64_t size) {
    return failureOf([&] { V3RequestRules::check(V3UploadStartRequest{ItemID("p"), "n", size, std::nullopt, std::nullopt}, V3Limits{}); });
  };
  EXPECT_EQ(start(-1), conflict("negativeSize"));
  EXPECT_EQ(start(0), std::nullopt);

  // Offset and restart stay fixed, so only the form of the upload ID and the chunk size can cause
  // a refusal.
  const auto chunk = [](std::string uploadID, std::size_t size) {
    return failureOf([&] { V3RequestRules::check(V3UploadChunkRequest{uploadID, 0, false, Bytes(size, 'x')}, 524288); });
  };
  // Both values sit on their boundary: an ID of 64 characters and a chunk exactly as large as
  // announced. One more character makes the ID notFound, not a conflict or a limit error.
  EXPECT_EQ(chunk(std::string(64, 'a'), 524288), std::nullopt);
  EXPECT_EQ(chunk(std::string(65, 'a'), 1), V3Error(V3ErrorCode::notFound));
  EXPECT_EQ(chunk("up.1", 1), V3Error(V3ErrorCode::notFound));
  // Hyphen, underscore, digits and both letter cases pass the ID check, so the error comes from
  // the one byte too many. The dot in the case above does not pass.
  EXPECT_EQ(chunk("up-1_A", 524289), limitExceeded);
  // The smaller of the announced chunk size and the agent's own maximum applies.
  EXPECT_EQ(failureOf([] { V3RequestRules::check(V3UploadChunkRequest{"u", 0, false, Bytes(11, 'x')}, 10); }), limitExceeded);
  // The announced size is far larger than the chunk, so the refusal must come from the fixed
  // maximum. With the accepted 524288 bytes above, this places that maximum at exactly 524288.
  EXPECT_EQ(failureOf([] { V3RequestRules::check(V3UploadChunkRequest{"u", 0, false, Bytes(524289, 'x')}, 1 << 30); }),
            limitExceeded);

  const auto commit = [](std::string uploadID, std::string hash) {
    return failureOf([&] { V3RequestRules::check(V3UploadCommitRequest{uploadID, hash}); });
  };
  // Upper-case hex is accepted at commit. The next two cases each break one field only, so the ID
  // and the hash are seen to give different errors.
  EXPECT_EQ(commit("u", std::string(64, 'F')), std::nullopt);
  EXPECT_EQ(commit("", std::string(64, 'f')), V3Error(V3ErrorCode::notFound));
  EXPECT_EQ(commit("u", std::string(63, 'f') + "g"), conflict("hashMalformed"));
}

TEST(V3UploadRules, ContentHashForm) {
  // A valid hash is exactly 64 hex digits, in either case. The rows miss that by one character in
  // length or by a single character outside the hex range.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a'), true},
      {std::string(32, 'A') + std::string(32, '9'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
      {std::string(62, 'a') + "\xC3\xA9", false},  // 64 bytes, not hex
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(V3UploadRules::isValidContentHash(text), valid) << text;
}

TEST(V3UploadRules, ChunkDecisionAgainstTheStagedEnd) {
  using Action = V3UploadRules::ChunkAction;
  struct Case {
    std::int64_t offset;
    std::size_t size;
    bool restart;
    std::int64_t staged;
    // Each row sets exactly one of action and error.
    std::optional<Action> action;  // nothing: the error below
    std::optional<V3Error> error;
  };
  // The maximum is 10 in every row. At 6 staged bytes, offset 6 with 4 bytes ends at 10 and is
  // appended, while offset 7 ends at 11 and is refused. Offset 2 ends at 6, so all of it is
  // already staged. Offset 8 with 2 bytes fits the maximum but would leave a gap after byte 6,
  // hence offsetMismatch. A restart must begin at 0, even when its offset equals the staged end.
  const Case cases[] = {
      {6, 4, false, 6, Action::append(), std::nullopt},
      {7, 4, false, 6, std::nullopt, limitExceeded},
      {2, 4, false, 6, Action::skip(V3UploadChunkStatus::alreadyReceived), std::nullopt},
      {8, 2, false, 6, Action::skip(V3UploadChunkStatus::offsetMismatch), std::nullopt},
      {0, 4, true, 6, Action::restart(), std::nullopt},
      {0, 0, true, 0, Action::restart(), std::nullopt},
      {4, 2, true, 4, std::nullopt, conflict("restartOffset")},
      {10, 0, false, 10, Action::append(), std::nullopt},  // an empty chunk at the end appends nothing
      {-1, 1, false, 0, std::nullopt, limitExceeded},
      {0, 11, false, 0, std::nullopt, limitExceeded},
      {8, 4, true, 0, std::nullopt, limitExceeded},  // the range is checked before the restart
  };
  for (const auto& c : cases) {
    const V3UploadChunkRequest chunk{"u", c.offset, c.restart, Bytes(c.size, 'x')};
    std::optional<Action> action;
    // When decide throws, the assignment never happens and action stays empty, which is what the
    // error rows expect.
    const auto failure = failureOf([&] { action = V3UploadRules::decide(chunk, c.staged, 10); });
    EXPECT_EQ(action, c.action) << c.offset << "+" << c.size;
    EXPECT_EQ(failure, c.error) << c.offset << "+" << c.size;
  }
  EXPECT_EQ(failureOf([] { V3UploadRules::decide(V3UploadChunkRequest{"u", 0, false, Bytes()}, 0, -1); }), limitExceeded);
  // Offset plus size would exceed the largest 64-bit value. The sum must not wrap to a negative
  // number that looks smaller than the maximum.
  EXPECT_EQ(failureOf([] {
              V3UploadRules::decide(V3UploadChunkRequest{"u", std::numeric_limits<std::int64_t>::max(), false, Bytes(1, 'x')},
                                    0, std::numeric_limits<std::int64_t>::max());
            }),
            limitExceeded);
}

TEST(V3UploadRules, ReplaceConflictAgainstTheCurrentVersion) {
  // The fraction of 0.999 s lets a tag in whole seconds differ from the current time by just under
  // the one second that already counts as a change.
  const Date modified = dates::fromWholeSeconds(1'700'000'000) + std::chrono::microseconds(999'000);
  int hashCalls = 0;
  // The returned function copies its value but counts through a reference, so the loop can see
  // whether the rule asked for the hash at all.
  const auto hash = [&](std::optional<std::string> value) {
    return [&hashCalls, value]() -> std::optional<std::string> {
      ++hashCalls;
      return value;
    };
  };
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> base;
    Date current;
    std::optional<std::string> currentHash;
    std::optional<std::string> conflict;
  };
  // The current size is 12 throughout. A weak tag holds if the size matches and the time is less
  // than one second away in either direction; one that cannot be parsed counts as changed. The
  // far-away row uses the lowest 64-bit value, whose distance from the current time does not fit
  // in 64 bits. Hashes are compared without regard to case, and a missing current hash counts as
  // changed.
  const Case cases[] = {
      {"no base", std::nullopt, modified, std::nullopt, std::nullopt},
      {"empty base", "", modified, std::nullopt, std::nullopt},
      {"weak tag 0.999 s off", "weak-v1:12:1700000000", modified, std::nullopt, std::nullopt},
      {"weak tag 1.0 s off", "weak-v1:12:1699999999", dates::fromWholeSeconds(1'700'000'000), std::nullopt,
       "metadataChanged"},
      {"weak tag 1.0 s ahead", "weak-v1:12:1700000001", dates::fromWholeSeconds(1'700'000'000), std::nullopt,
       "metadataChanged"},
      {"weak tag other size", "weak-v1:13:1700000000", modified, std::nullopt, "metadataChanged"},
      {"weak tag unreadable", "weak-v1:12", modified, std::nullopt, "metadataChanged"},
      {"weak tag far away", "weak-v1:12:-9223372036854775808", modified, std::nullopt, "metadataChanged"},
      {"hash in other case", std::string(64, 'A'), modified, digest, std::nullopt},
      {"hash differs", std::string(64, 'b'), modified, digest, "contentChanged"},
      {"no current hash", digest, modified, std::nullopt, "contentChanged"},
  };
  for (const auto& c : cases) {
    hashCalls = 0;
    EXPECT_EQ(V3UploadRules::replaceConflict(c.base, 12, c.current, hash(c.currentHash)), c.conflict) << c.name;
    // The current contents are to be hashed once, and only when the base is itself a hash. An
    // absent, empty or weak base must be settled without that call.
    const bool hashBase = c.base && !c.base->empty() && !c.base->starts_with("weak-v1:");
    EXPECT_EQ(hashCalls, hashBase ? 1 : 0) << c.name;
  }
  // A failure to read the current contents must reach the caller and not be reported as a
  // conflict.
  EXPECT_THROW(V3UploadRules::replaceConflict(digest, 12, modified, []() -> std::optional<std::string> {
                 throw std::runtime_error("unreadable");
               }),
               std::runtime_error);
}

TEST(V3HelloRules, EachSideTestsTheOther) {
  EXPECT_EQ(failureOf([] { V3HelloRules::check(V3HelloRequest{0, "b"}); }), V3Error(V3ErrorCode::protocolUnsupported));
  EXPECT_EQ(failureOf([] { V3HelloRules::check(V3HelloRequest{-5, "b"}); }), V3Error(V3ErrorCode::protocolUnsupported));
  // The request check accepts 1 and also the higher 7, whereas clientSupports below accepts 1
  // alone. A newer client is thus not turned away by the request check.
  EXPECT_EQ(failureOf([] { V3HelloRules::check(V3HelloRequest{1, "b"}); }), std::nullopt);
  EXPECT_EQ(failureOf([] { V3HelloRules::check(V3HelloRequest{7, "b"}); }), std::nullopt);
  for (const auto& [version, supported] : {std::pair{1, true}, {0, false}, {2, false}}) {
    V3HelloResponse hello{.protocolVersion = version, .epoch = "0f3a9c", .anchor = V3Anchor("0f3a9c", 1)};
    EXPECT_EQ(V3HelloRules::clientSupports(hello), supported) << version;
  }
}

TEST(V3ClientResponseRule, OnlyASignedEnvelopeTwoAnswerOKCounts) {
  struct Case {
    int status;
    std::optional<int> envelope;
    bool verified;
    bool accepted;
  };
  // Each refused row differs from the accepted first row in one field, so every condition is shown
  // to be necessary by itself.
  const Case cases[] = {
      {200, 2, true, true},   {200, 2, false, false}, {200, 1, true, false},
      {200, std::nullopt, true, false}, {401, 2, true, false}, {204, 2, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V3ClientResponseRule::accepts(c.status, c.envelope, c.verified), c.accepted)
        << c.status << " " << c.envelope.value_or(-1) << " " << c.verified;
  }
}

TEST(V3LegacyConflictBody, CompactSortedAndStrictOnReading) {
  const V3LegacyConflictBody body(V3LegacyConflictBody::Reason::metadataChanged);
  // The whole text is compared, so key order and the absence of spaces are part of the format.
  // Reading is freer about order: the next check decodes the keys the other way round.
  EXPECT_EQ(textOf(V3Protocol::encode(body)), R"({"reason":"metadataChanged","status":"conflict"})");
  EXPECT_EQ(V3Protocol::decode<V3LegacyConflictBody>(bytesOf(R"({"status":"conflict","reason":"contentChanged"})")),
            V3LegacyConflictBody(V3LegacyConflictBody::Reason::contentChanged));
  // An unknown reason and a missing status must both fail to decode. The kind of exception is left
  // open.
  EXPECT_ANY_THROW(V3Protocol::decode<V3LegacyConflictBody>(bytesOf(R"({"status":"conflict","reason":"gone"})")));
  EXPECT_ANY_THROW(V3Protocol::decode<V3LegacyConflictBody>(bytesOf(R"({"reason":"contentChanged"})")));
}

}  // namespace v3_transport_rules_test
}  // namespace kestrova
