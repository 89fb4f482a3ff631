/*
 * Runs the PostgreSQL tests around one server, made before the first test and deleted after the
 * last, or, when started with --read-back, acts as a second reader that prints records and starts
 * no server.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iostream>

#include "PostgreSQLServer.h"
#include "support/TestExitCode.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "platform/json/Json.h"

namespace kestrova::testing {

PostgreSQLServer* server = nullptr;

namespace {

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { server = new PostgreSQLServer(); }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

// The second process of the cross-process test: reads the named records over its own connection
// and prints each payload as one JSON line.
int readBack(const char* uri, int count, char** names) {
  try {
    PostgreSQLRecordStore store(uri);
    CloudKitProductionDatabase database(store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, "/nonexistent"));
    const auto payloads = database.fetch(std::vector<std::string>(names, names + count));
    for (const auto& payload : payloads) std::cout << Json::encode(payload, JsonFormat{}) << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace
}  // namespace kestrova::testing

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a connection the other end has closed returns an error
  // instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::strcmp(argv[1], "--read-back") == 0) {
    // The arguments after the URI are record names: with "--read-back", a URI and two names argc
    // is 5, so count is 2.
    return kestrova::testing::readBack(argv[2], argc - 3, argv + 3);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new kestrova::testing::ServerEnvironment());
  return kestrova::testing::exitCode(RUN_ALL_TESTS());
}
