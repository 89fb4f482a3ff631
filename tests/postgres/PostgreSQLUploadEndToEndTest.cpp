#include "PostgreSQLServer.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "support/CloudUploadEndToEnd.h"

namespace kestrova::testing {

extern PostgreSQLServer* server;

namespace {

TEST(CloudUploadEndToEnd, TheRunningAgentUploadsToThePostgreSQLServerAndAPhoneOpensEveryBlob) {
  CloudUploadEndToEnd run;
  const std::string uri = server->newDatabase();
  run.uploadAndReadBack(uri, [&] { return std::make_unique<PostgreSQLRecordStore>(uri); });
}

}  // namespace
}  // namespace kestrova::testing
