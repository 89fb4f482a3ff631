/*
 * Runs the shared behavior checks for a provider index against the SQLite store, each as a test of
 * its own. The names of the checks become the test parameters, and each test builds the list again
 * and runs the one with its name. The checks receive a factory that makes a new store in its own
 * folder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "phone/doubles/V3ProviderLocalIndexBehaviorSuite.h"
#include "phone/store/ProviderStoreTestSupport.h"

namespace kestrova {
namespace sq_lite_provider_local_index_behavior_test {

// Each store lives in its own temporary folder, removed with the store.
struct StoreInFolder {
  // Must stay ahead of store: it is needed to open the store, and the reverse order of destruction
  // closes the store before its folder is removed.
  testing::StoreFile file;
  std::unique_ptr<SQLiteProviderLocalIndex> store = file.open();
};

std::shared_ptr<ProviderLocalIndex> sqliteStore() {
  auto owner = std::make_shared<StoreInFolder>();
  // Points to the store but shares ownership of the whole StoreInFolder, so the folder lasts as
  // long as the pointer handed out.
  return std::shared_ptr<ProviderLocalIndex>(owner, owner->store.get());
}

std::vector<std::string> checkNames() {
  std::vector<std::string> names;
  for (const auto& check : V3ProviderLocalIndexBehaviorSuite::checks(sqliteStore)) names.push_back(check.name());
  return names;
}

class SQLiteProviderIndexBehavior : public ::testing::TestWithParam<std::string> {};

TEST_P(SQLiteProviderIndexBehavior, KeepsTheRule) {
  for (const auto& check : V3ProviderLocalIndexBehaviorSuite::checks(sqliteStore)) {
    if (check.name() != GetParam()) continue;
    const auto failure = check.run();
    EXPECT_FALSE(failure) << failure->description();
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, SQLiteProviderIndexBehavior, ::testing::ValuesIn(checkNames()),
                         [](const ::testing::TestParamInfo<std::string>& check) {
                           // Test names may hold only letters, digits and underscores, so a dot in
                           // a check's name is replaced.
                           std::string name = check.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace sq_lite_provider_local_index_behavior_test
}  // namespace kestrova
