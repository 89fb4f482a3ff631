/*
 * Tests the byte accounting that decides how many elements fit in one answer, and the fixed limits
 * that requests are held to. A budget starts from the size of the empty answer plus an overhead;
 * admit then adds element sizes and resize exchanges one size for another. A refused call leaves
 * the total alone, and a lone element is accepted whatever its size, so one oversized element
 * cannot block a page.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/v3/V3Limits.h"
#include "core/v3/V3PlaintextBudget.h"

namespace kestrova {
namespace v3_plaintext_budget_test {

// An answer whose JSON is exactly `bytes` long: {"v":"..."} is 8 bytes around its text.
JsonValue answerOfSize(std::size_t bytes) {
  // bytes must be at least 8: the subtraction is unsigned and would wrap for a smaller value.
  return JsonValue::object({JsonMember{"v", JsonValue::string(std::string(bytes - 8, 'x'))}});
}

TEST(V3PlaintextBudget, FillsUpToTheLimitExactly) {
  // Limit 100, an empty answer of 40 bytes: 40 + 11 = 51 used; 49 more fits exactly, 1 more does not.
  V3PlaintextBudget budget(100, answerOfSize(40));
  EXPECT_EQ(budget.used(), 51);
  EXPECT_TRUE(budget.admit(49));
  EXPECT_EQ(budget.used(), 100);
  EXPECT_FALSE(budget.admit(1));
  // The refused element changes neither the total nor the count, so the caller can end the page
  // with what it has.
  EXPECT_EQ(budget.used(), 100);
  EXPECT_EQ(budget.entries(), 1);

  // The third argument is set aside from the start: 40 + 11 + 9 = 60.
  V3PlaintextBudget reserved(100, answerOfSize(40), 9);
  EXPECT_EQ(reserved.used(), 60);
}

TEST(V3PlaintextBudget, AlwaysAdmitsTheFirstElement) {
  V3PlaintextBudget budget(100, answerOfSize(40));
  EXPECT_TRUE(budget.admit(1000));
  EXPECT_EQ(budget.entries(), 1);
  // The total is 51 + 1000 = 1051, so even an element of size 0 is refused once it is no longer
  // the first.
  EXPECT_FALSE(budget.admit(0));  // already past the limit

  // An unencodable first element still fits on its own, and nothing after it does.
  V3PlaintextBudget huge(100, answerOfSize(40));
  EXPECT_TRUE(huge.admit(V3PlaintextBudget::unencodableSize));
  EXPECT_FALSE(huge.admit(1));
}

TEST(V3PlaintextBudget, ResizesWithinTheLimitOrAloneOnThePage) {
  V3PlaintextBudget alone(100, answerOfSize(40));
  ASSERT_TRUE(alone.admit(20));
  // The old size goes out and the new one comes in: 71 - 20 + 500 = 551. This is allowed past the
  // limit only because nothing else is on the page.
  EXPECT_TRUE(alone.resize(20, 500));  // a single element always fits
  EXPECT_EQ(alone.used(), 551);
  EXPECT_EQ(alone.entries(), 1);

  V3PlaintextBudget two(100, answerOfSize(40));
  ASSERT_TRUE(two.admit(20));
  ASSERT_TRUE(two.admit(20));
  EXPECT_EQ(two.used(), 91);
  EXPECT_TRUE(two.resize(20, 29));  // exactly 100
  // 100 - 29 + 30 = 101 is one too many with two elements, so the old size stays counted. The
  // later shrink to 5 starts from that: 100 - 29 + 5 = 76.
  EXPECT_FALSE(two.resize(29, 30));
  EXPECT_EQ(two.used(), 100);
  EXPECT_TRUE(two.resize(29, 5));
  EXPECT_EQ(two.used(), 76);
  EXPECT_EQ(two.entries(), 2);
}

TEST(V3PlaintextBudget, MeasuresEncodedRecords) {
  EXPECT_EQ(V3PlaintextBudget::size(answerOfSize(40)), 40);
  // An element costs one byte more than its own JSON. admit adds just the number it is given, so
  // that byte has to be in the size already.
  EXPECT_EQ(V3PlaintextBudget::elementSize(answerOfSize(40)), 41);
  // A value JSON cannot carry never fits beside another element, and measuring it does not throw.
  EXPECT_EQ(V3PlaintextBudget::size(JsonValue::number(std::nan(""))), V3PlaintextBudget::unencodableSize);

  const V3Cursor& longest = V3PlaintextBudget::longestCursor();
  EXPECT_EQ(longest.rawValue(), std::string(256, 'A'));
  EXPECT_TRUE(V3Cursor::isValid(longest.rawValue()));
  // 256 characters plus the two quotes of a JSON string.
  EXPECT_EQ(V3PlaintextBudget::size(longest), 258);
}

TEST(V3Limits, DefaultsTravelWithAllSevenKeys) {
  const V3Limits limits;
  const std::string text = textOf(V3Protocol::encode(limits));
  EXPECT_EQ(text,
            R"({"changesMax":2000,"inlineCreateMaxBytes":262144,"itemsMax":200,"listMax":1000,)"
            R"("responsePlaintextMaxBytes":524288,"revalidateMax":1000,"searchMax":200})");
  EXPECT_EQ(V3Protocol::decode<V3Limits>(bytesOf(text)), limits);
  EXPECT_THROW(V3Protocol::decode<V3Limits>(bytesOf(
                   R"({"changesMax":2000,"inlineCreateMaxBytes":262144,"itemsMax":200,"listMax":1000,)"
                   R"("revalidateMax":1000,"searchMax":200})")),
               JsonError);
}

TEST(V3Limits, RefusesLimitsOutsideTheirCeilingWithoutClamping) {
  const V3Limits limits;
  struct Case {
    std::int64_t limit;
    bool accepted;
  };
  // The accepted range is 1 to 1000 with both ends included; 1001 is refused and not lowered to
  // 1000.
  for (const Case& c : {Case{0, false}, Case{-1, false}, Case{1, true}, Case{1000, true}, Case{1001, false}}) {
    if (c.accepted) {
      EXPECT_NO_THROW(V3Limits::checkPageLimit(c.limit, limits.listMax)) << c.limit;
    } else {
      try {
        V3Limits::checkPageLimit(c.limit, limits.listMax);
        ADD_FAILURE() << "accepted " << c.limit;
      } catch (const V3Error& error) {
        EXPECT_EQ(error, V3Error(V3ErrorCode::limitExceeded));
      }
    }
  }
  EXPECT_NO_THROW(V3Limits::checkBatchCount(200, limits.itemsMax));
  // A batch may be empty, unlike a page limit, where 0 is refused.
  EXPECT_NO_THROW(V3Limits::checkBatchCount(0, limits.itemsMax));
  EXPECT_THROW(V3Limits::checkBatchCount(201, limits.itemsMax), V3Error);
}

}  // namespace v3_plaintext_budget_test
}  // namespace kestrova
