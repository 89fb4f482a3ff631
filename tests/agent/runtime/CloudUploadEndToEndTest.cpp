/*
 * Runs the shared upload-and-read-back scenario on SQLite, giving the agent and the reading side
 * the same database file inside the run's own temporary home.
 */
#include "support/CloudUploadEndToEnd.h"

#include "platform/cloud/SQLiteRecordStore.h"

namespace kestrova::testing {
namespace cloud_upload_end_to_end_test {

TEST(CloudUploadEndToEnd, TheRunningAgentUploadsToTheSQLiteStoreAndAPhoneOpensEveryBlob) {
  CloudUploadEndToEnd run;
  const auto file = run.home() / "records.sqlite";
  run.uploadAndReadBack("sqlite:" + file.string(), [&] { return std::make_unique<SQLiteRecordStore>(file); });
}

}  // namespace cloud_upload_end_to_end_test
}  // namespace kestrova::testing
