/*
 * Runs the shared upload and read-back check on a new database, whose URI is both the agent's
 * store line and what this process opens.
 */
#include "PostgreSQLServer.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "support/CloudUploadEndToEnd.h"

namespace kestrova::testing {

extern PostgreSQLServer* server;

namespace postgre_sql_upload_end_to_end_test {

TEST(CloudUploadEndToEnd, TheRunningAgentUploadsToThePostgreSQLServerAndAPhoneOpensEveryBlob) {
  CloudUploadEndToEnd run;
  const std::string uri = server->newDatabase();
  run.uploadAndReadBack(uri, [&] { return std::make_unique<PostgreSQLRecordStore>(uri); });
}

}  // namespace postgre_sql_upload_end_to_end_test
}  // namespace kestrova::testing
