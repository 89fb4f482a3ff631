/*
 * Runs the shared provider index checks against the in-memory store, one parameterized test per
 * check, and tests how the suite reports a store that cannot be opened. Each test finds its check
 * again by name in a newly built list.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>

#include "phone/doubles/InMemoryProviderLocalIndex.h"
#include "phone/doubles/V3ProviderLocalIndexBehaviorSuite.h"

namespace kestrova {
namespace v3_provider_local_index_behavior_suite_test {

std::shared_ptr<ProviderLocalIndex> inMemoryStore() { return std::make_shared<InMemoryProviderLocalIndex>(); }

std::vector<std::string> checkNames() {
  std::vector<std::string> names;
  for (const auto& check : V3ProviderLocalIndexBehaviorSuite::checks(inMemoryStore)) names.push_back(check.name());
  return names;
}

class InMemoryProviderIndexBehavior : public ::testing::TestWithParam<std::string> {};

TEST_P(InMemoryProviderIndexBehavior, KeepsTheRule) {
  for (const auto& check : V3ProviderLocalIndexBehaviorSuite::checks(inMemoryStore)) {
    if (check.name() != GetParam()) continue;
    const auto failure = check.run();
    EXPECT_FALSE(failure) << failure->description();
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, InMemoryProviderIndexBehavior, ::testing::ValuesIn(checkNames()),
                         [](const ::testing::TestParamInfo<std::string>& check) {
                           // GoogleTest does not allow dots in test names. Only the displayed name
                           // is changed; GetParam() still returns the original, so the comparison
                           // in the test body keeps working.
                           std::string name = check.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST(V3ProviderLocalIndexBehaviorSuite, AFactoryThatThrowsFailsEveryCheckInOrder) {
  // The return type is written out because a lambda that only throws would otherwise be deduced to
  // return void.
  const auto failures = V3ProviderLocalIndexBehaviorSuite::run(
      []() -> std::shared_ptr<ProviderLocalIndex> { throw std::runtime_error("store locked"); });
  const auto names = checkNames();
  // Has to stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(failures.size(), names.size());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], V3BehaviorFailure("unexpected error store locked", names[i]));
  }
}

}  // namespace v3_provider_local_index_behavior_suite_test
}  // namespace kestrova
