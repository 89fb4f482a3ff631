/*
 * Runs each check of the shared index behaviour suite as a test of its own against the SQLite
 * driver.
 */
#include <gtest/gtest.h>

#include "SQLiteItemIndexBehaviorDriver.h"
#include "phone/doubles/V3AgentIndexBehaviorSuite.h"

namespace kestrova {
namespace sq_lite_item_index_behavior_test {

// Each call builds a new driver with its own scratch folder and database, so no state carries over
// between them.
std::shared_ptr<AgentItemIndexBehaviorDriver> sqliteDriver() {
  return std::make_shared<indextest::SQLiteItemIndexBehaviorDriver>();
}

std::vector<std::string> checkNames() {
  std::vector<std::string> names;
  for (const auto& check : V3AgentIndexBehaviorSuite::checks(sqliteDriver)) names.push_back(check.name());
  return names;
}

class SQLiteItemIndexBehavior : public ::testing::TestWithParam<std::string> {};

TEST_P(SQLiteItemIndexBehavior, KeepsTheRule) {
  // The parameter is just a name, so the list is built again and searched for it.
  for (const auto& check : V3AgentIndexBehaviorSuite::checks(sqliteDriver)) {
    if (check.name() != GetParam()) continue;
    const auto failure = check.run();
    EXPECT_FALSE(failure) << failure->description();
  }
}

// Check names become test names, so they must be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Checks, SQLiteItemIndexBehavior, ::testing::ValuesIn(checkNames()),
                         [](const ::testing::TestParamInfo<std::string>& check) { return check.param; });

}  // namespace sq_lite_item_index_behavior_test
}  // namespace kestrova
