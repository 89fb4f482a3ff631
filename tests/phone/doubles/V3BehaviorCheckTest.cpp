/*
 * Tests how thrown exceptions become behavior failures. V3Expect::error compares what an attempt
 * throws with an expected code and detail and throws a V3BehaviorFailure without a check name;
 * V3BehaviorCheck::run catches what its body throws and returns at most one failure carrying the
 * check's own name. The tables pin the exact message texts, so a change of wording in either class
 * has to be made here too.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "phone/doubles/V3BehaviorCheck.h"
#include "phone/doubles/V3Expect.h"
#include "core/v3/V3Error.h"

namespace kestrova {
namespace v3_behavior_check_test {

// The message V3Expect::error throws for `attempt`, or "holds" when the expectation holds.
std::string judged(V3ErrorCode code, std::optional<std::string> detail, const std::string& label,
                   const std::function<void()>& attempt) {
  try {
    V3Expect::error(code, detail, label, attempt);
  } catch (const V3BehaviorFailure& failure) {
    // The expectation does not know which check it runs in, so the name is still empty here;
    // V3BehaviorCheck::run puts it in.
    EXPECT_EQ(failure.check, "");
    return failure.message;
  }
  // Reached only when V3Expect::error returned normally. An exception of another type leaves this
  // function and fails the calling test.
  return "holds";
}

TEST(V3Expect, JudgesCodeBeforeDetail) {
  const auto refuse = [](V3ErrorCode code, std::optional<std::string> detail) {
    // Captures by value, because the returned closure runs long after the parameters of `refuse`
    // are gone.
    return [=] { throw V3Error(code, ItemID("item-x"), detail); };
  };
  struct Case {
    const char* name;
    std::optional<std::string> expectedDetail;
    std::string label;
    std::function<void()> attempt;
    std::string expected;
  };
  // Every case is judged against limitExceeded. With notFound and "cycle" thrown where
  // limitExceeded and "rootItem" are expected, both differ, yet the message names only the code:
  // the detail is compared once the code matches.
  const Case cases[] = {
      {"right code, any detail accepted", std::nullopt, "list 0", refuse(V3ErrorCode::limitExceeded, "other"), "holds"},
      {"right code and detail", "rootItem", "delete root", refuse(V3ErrorCode::limitExceeded, "rootItem"), "holds"},
      {"nothing thrown", std::nullopt, "list 0", [] {}, "list 0: expected limitExceeded, nothing thrown"},
      {"wrong code hides the detail", "rootItem", "delete root", refuse(V3ErrorCode::notFound, "cycle"),
       "delete root: expected limitExceeded, got notFound"},
      {"wrong detail", "rootItem", "delete root", refuse(V3ErrorCode::limitExceeded, "cycle"),
       "delete root: expected detail rootItem, got cycle"},
      {"missing detail reads nil", "rootItem", "delete root", refuse(V3ErrorCode::limitExceeded, std::nullopt),
       "delete root: expected detail rootItem, got nil"},
      {"empty label", std::nullopt, "", [] {}, ": expected limitExceeded, nothing thrown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judged(V3ErrorCode::limitExceeded, c.expectedDetail, c.label, c.attempt), c.expected) << c.name;
  }
}

TEST(V3Expect, OtherErrorsPassThroughUnchanged) {
  EXPECT_THROW(V3Expect::error(V3ErrorCode::notFound, std::nullopt, "x", [] { throw std::out_of_range("boom"); }),
               std::out_of_range);
  // A failure thrown by the attempt is not a refusal either: it keeps its own check name.
  try {
    V3Expect::error(V3ErrorCode::notFound, std::nullopt, "x", [] { throw V3BehaviorFailure("inner", "other"); });
    // FAIL returns from the test instead of throwing, so the handler below sees only what
    // V3Expect::error let through.
    FAIL() << "nothing thrown";
  } catch (const V3BehaviorFailure& failure) {
    EXPECT_EQ(failure.description(), "other: inner");
  }
}

TEST(V3BehaviorCheck, RunTurnsEveryOutcomeIntoAtMostOneNamedFailure) {
  struct Case {
    const char* name;
    std::function<void()> body;
    // Empty when the body returns normally and run() has nothing to report.
    std::optional<V3BehaviorFailure> expected;
  };
  const Case cases[] = {
      {"returns", [] {}, std::nullopt},
      {"failure keeps its message, takes the check's name", [] { throw V3BehaviorFailure("page above limit", "other"); },
       V3BehaviorFailure("page above limit", "listPaging")},
      {"V3Error outside an expectation",
       [] { throw V3Error(V3ErrorCode::notFound, ItemID("item-1"), "gone"); },
       V3BehaviorFailure("unexpected error V3Error(notFound, detail: gone, item: item-1)", "listPaging")},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); },
       V3BehaviorFailure("unexpected error disk on fire", "listPaging")},
      {"not an exception", [] { throw 7; },
       V3BehaviorFailure("unexpected error an error that is not a standard exception", "listPaging")},
  };
  for (const auto& c : cases) {
    // The body's failure names "other" in the second case, but the result must say "listPaging":
    // the running check overrides an inner name.
    EXPECT_EQ(V3BehaviorCheck("listPaging", c.body).run(), c.expected) << c.name;
  }
}

TEST(V3BehaviorCheck, DescriptionJoinsCheckAndMessage) {
  EXPECT_EQ(V3BehaviorFailure("protocolVersion", "helloShape").description(), "helloShape: protocolVersion");
  EXPECT_EQ(V3BehaviorFailure("protocolVersion").description(), ": protocolVersion");
}

TEST(V3BehaviorCheck, CopiesShareOneBody) {
  auto calls = std::make_shared<int>(0);
  // The lambda holds its own copy of `calls`, so the pointer's use count shows how many copies of
  // the body exist.
  const V3BehaviorCheck check("counted", [calls] { ++*calls; });
  const V3BehaviorCheck copy = check;
  check.run();
  copy.run();
  EXPECT_EQ(*calls, 2);
  // Had copying the check also copied its body, the count would be 3: the test's handle and one
  // for each check.
  EXPECT_EQ(calls.use_count(), 2);  // the test's handle and the one shared body
}

}  // namespace v3_behavior_check_test
}  // namespace kestrova
