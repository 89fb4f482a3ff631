#include "platform/files/ServedRequestAdmission.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kestrova {
namespace served_request_admission_test {

// Requests answered on one thread one inside another stand in for requests of many threads: each
// scope counts for its thread until it ends.
TEST(ServedRequestAdmission, EachRequestCountsOnceInEachRootItWorksInUpToTheRootsBound) {
  ServedDiskCalls calls;
  // Work of the agent's own, answering no request, is never refused and never counted.
  EXPECT_TRUE(ServedRequestAdmission::admit("/A"));
  EXPECT_EQ(calls.requestsHeld("/A"), 0u);

  std::vector<std::unique_ptr<ServedRequestAdmission>> requests;
  for (std::size_t held = 0; held < ServedDiskCalls::defaultRequestBound; ++held) {
    requests.push_back(std::make_unique<ServedRequestAdmission>(calls));
    EXPECT_TRUE(ServedRequestAdmission::admit("/A"));
    EXPECT_TRUE(ServedRequestAdmission::admit("/A")) << "a request is let into its root once";
  }
  EXPECT_EQ(calls.requestsHeld("/A"), ServedDiskCalls::defaultRequestBound);

  // One more: refused in the root at its bound, let into another root all the same.
  std::optional<ServedRequestAdmission> oneMore(std::in_place, calls);
  EXPECT_FALSE(ServedRequestAdmission::admit("/A"));
  EXPECT_TRUE(ServedRequestAdmission::admit("/B"));
  EXPECT_EQ(calls.requestsHeld("/A"), ServedDiskCalls::defaultRequestBound);
  EXPECT_EQ(calls.requestsHeld("/B"), 1u);
  oneMore.reset();
  EXPECT_EQ(calls.requestsHeld("/B"), 0u);

  // An answer that goes on after its handler keeps what the request took until it lets go.
  std::shared_ptr<const void> answer = requests.back()->holds();
  requests.pop_back();
  {
    const ServedRequestAdmission next(calls);
    EXPECT_FALSE(ServedRequestAdmission::admit("/A"));
  }
  answer.reset();
  {
    const ServedRequestAdmission next(calls);
    EXPECT_TRUE(ServedRequestAdmission::admit("/A"));
  }
  while (!requests.empty()) requests.pop_back();  // the innermost first, as requests end
  EXPECT_EQ(calls.requestsHeld("/A"), 0u);
}

}  // namespace served_request_admission_test
}  // namespace kestrova
