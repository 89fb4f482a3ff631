#include "support/CloudUploadEndToEnd.h"

#include "platform/cloud/SQLiteRecordStore.h"

namespace kestrova::testing {
namespace {

TEST(CloudUploadEndToEnd, TheRunningAgentUploadsToTheSQLiteStoreAndAPhoneOpensEveryBlob) {
  CloudUploadEndToEnd run;
  const auto file = run.home() / "records.sqlite";
  run.uploadAndReadBack("sqlite:" + file.string(), [&] { return std::make_unique<SQLiteRecordStore>(file); });
}

}  // namespace
}  // namespace kestrova::testing
