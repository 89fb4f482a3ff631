#include "core/cloud/RecordStoreBehaviour.h"
#include "platform/cloud/SQLiteRecordStore.h"

namespace kestrova::testing {
namespace sq_lite_record_store_behaviour_test {

// Each store gets a file of its own, kept until the program ends.
std::unique_ptr<CloudRecordDatabase> makeSQLiteStore(std::size_t pageSize) {
  static TemporaryFolder folder;
  static int count = 0;
  return std::make_unique<SQLiteRecordStore>(folder / ("records-" + std::to_string(++count) + ".sqlite"),
                                             SQLiteRecordStore::Options{pageSize});
}

INSTANTIATE_TEST_SUITE_P(SQLite, RecordStoreBehaviour, ::testing::Values(RecordStoreMaker{"SQLite", makeSQLiteStore}));

}  // namespace sq_lite_record_store_behaviour_test
}  // namespace kestrova::testing
