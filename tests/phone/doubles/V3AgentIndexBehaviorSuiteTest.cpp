/*
 * Runs the shared agent index checks against the in-memory index, one parameterized test per
 * check. checkNames supplies the names when tests are registered; each test then builds the checks
 * again from inMemoryDriver and runs those whose name equals its parameter.
 */
#include <gtest/gtest.h>

#include "phone/doubles/DoublesTestSupport.h"
#include "phone/doubles/InMemoryAgentItemIndexDriver.h"
#include "phone/doubles/V3AgentIndexBehaviorSuite.h"

namespace kestrova {
namespace v3_agent_index_behavior_suite_test {

std::shared_ptr<AgentItemIndexBehaviorDriver> inMemoryDriver() {
  return std::make_shared<InMemoryAgentItemIndexDriver>(doublestest::makeIndex());
}

std::vector<std::string> checkNames() {
  std::vector<std::string> names;
  for (const auto& check : V3AgentIndexBehaviorSuite::checks(inMemoryDriver)) names.push_back(check.name());
  return names;
}

class InMemoryAgentIndexBehavior : public ::testing::TestWithParam<std::string> {};

TEST_P(InMemoryAgentIndexBehavior, KeepsTheRule) {
  for (const auto& check : V3AgentIndexBehaviorSuite::checks(inMemoryDriver)) {
    if (check.name() != GetParam()) continue;
    const auto failure = check.run();
    // The streamed text is evaluated only when the expectation fails, so `failure` is dereferenced
    // only when it holds a value.
    EXPECT_FALSE(failure) << failure->description();
  }
}

// GoogleTest accepts only letters, digits and underscores here, and the check name is passed on
// unchanged.
INSTANTIATE_TEST_SUITE_P(Checks, InMemoryAgentIndexBehavior, ::testing::ValuesIn(checkNames()),
                         [](const ::testing::TestParamInfo<std::string>& check) { return check.param; });

}  // namespace v3_agent_index_behavior_suite_test
}  // namespace kestrova
