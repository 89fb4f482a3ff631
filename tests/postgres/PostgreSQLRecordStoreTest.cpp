/*
 * Runs the shared record store tests against PostgreSQL and adds the cases that need a real
 * server: reading from a second process, refused logins, and saves interrupted by a stop request
 * or a server shutdown. The interruption tests hold a table lock from another session, so the save
 * is known to be waiting on the server when it is disturbed. Afterwards they check that nothing
 * was kept and that the same store object still works.
 */
#include <gtest/gtest.h>

#include <thread>

#include "PostgreSQLServer.h"
#include "core/cloud/RecordStoreBehaviour.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "platform/json/Json.h"

namespace kestrova::testing {

// Shared by the tests in this program, so a test that stops it must start it again.
extern PostgreSQLServer* server;

namespace postgre_sql_record_store_test {

using Code = CloudRecordStoreError::Code;

// Each store gets a database of its own, so records from one test cannot appear in another.
std::unique_ptr<CloudRecordDatabase> makePostgreSQLStore(std::size_t pageSize) {
  return std::make_unique<PostgreSQLRecordStore>(server->newDatabase(), PostgreSQLRecordStore::Options{pageSize});
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, RecordStoreBehaviour,
                         ::testing::Values(RecordStoreMaker{"PostgreSQL", makePostgreSQLStore}));

// Runs this program again as the reader on another computer would: its own process and connection.
std::string readInAnotherProcess(const std::string& uri, const std::vector<std::string>& names) {
  TemporaryFolder scratch;
  const auto output = scratch / "out";
  std::vector<std::string> arguments = {"/proc/self/exe", "--read-back", uri};
  arguments.insert(arguments.end(), names.begin(), names.end());
  // These pointers lead into the strings of `arguments`, which must stay unchanged until the
  // spawn; the null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the file, so error messages cannot mix with the records being
  // compared.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  int status = -1;
  EXPECT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return readFile(output);
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty database and its
// own folder.
class PostgreSQLRecordStoreTest : public ::testing::Test {
 protected:
  CloudKitProductionDatabase database(CloudRecordDatabase& store) {
    return CloudKitProductionDatabase(store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, folder_ / "a"));
  }

  TemporaryFolder folder_;
  CloudKitRecordMapper mapper_;
  std::string uri_ = server->newDatabase();
};

TEST_F(PostgreSQLRecordStoreTest, AnotherProcessReadsWhatThisOneSaved) {
  auto item = sampleItem("I1");
  // The quotes and the SQL text would break a statement that had the name pasted into it; the name
  // must come back unchanged.
  item.name = "O'Brien\"; DROP TABLE cloud_records; --";
  const std::vector<CloudRecordPayload> payloads = {mapper_.payload(item), mapper_.payload(sampleBlob("B", 4)),
                                                    mapper_.payload(sampleKeyEnvelope())};
  PostgreSQLRecordStore store(uri_);
  database(store).save(payloads);
  std::filesystem::remove_all(folder_ / "a");  // the reader gets asset bytes from the server, not from files

  // One JSON line per record, in the order of `payloads`; the names passed to the reader must
  // follow the same order.
  std::string expected;
  for (const auto& payload : payloads) expected += Json::encode(payload, JsonFormat{}) + "\n";
  EXPECT_EQ(readInAnotherProcess(uri_, {"Item:I1", "Blob:B:4", "KeyEnvelope:K1"}), expected);
}

TEST_F(PostgreSQLRecordStoreTest, AWrongPasswordIsRefusedWithoutShowingIt) {
  const std::string wrong = "Wrong-Password-42";
  // Built outside the try block: the login is expected to fail at the first fetch, not at
  // construction.
  PostgreSQLRecordStore store(server->uri("postgres", wrong));
  try {
    store.fetchZone("KestrovaSyncZone", {});
    ADD_FAILURE() << "connected";
  } catch (const CloudRecordStoreError& error) {
    EXPECT_EQ(error.code(), Code::notAuthenticated) << error.what();
    const std::string text = error.what();
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
    // The connection URI contains the password, so the message must not quote the URI either.
    EXPECT_EQ(text.find("postgresql://"), std::string::npos) << text;
  }
}

TEST_F(PostgreSQLRecordStoreTest, UnparsableConnectionTextIsRefusedWithoutRepeatingIt) {
  try {
    // Here the constructor itself has to refuse, before any connection is tried.
    PostgreSQLRecordStore store("postgresql://user:pa ss@[broken");
    ADD_FAILURE() << "accepted";
  } catch (const CloudRecordStoreError& error) {
    EXPECT_EQ(error.code(), Code::invalidArguments);
    EXPECT_EQ(std::string(error.what()).find("pa ss"), std::string::npos);
  }
}

// Holds the record table locked from another session, so that a save waits on the server.
class TableLock {
 public:
  explicit TableLock(const std::string& uri) : connection_(PostgreSQLServer::connect(uri)) {
    PostgreSQLServer::execute(connection_, "BEGIN");
    // This mode conflicts with all other lock modes, so even a plain SELECT waits. The table must
    // already exist, which is why the tests save an empty list first. With no commit, the open
    // transaction keeps the lock.
    PostgreSQLServer::execute(connection_, "LOCK TABLE cloud_records IN ACCESS EXCLUSIVE MODE");
  }
  // Closing the session rolls its transaction back, and that releases the lock.
  ~TableLock() { PQfinish(connection_); }

  // Waits until some session waits for a lock.
  void awaitWaiter(const std::string& uri) const {
    PGconn* observer = PostgreSQLServer::connect(uri);
    // pg_locks covers the whole server and can be read while the table is locked.
    while (PostgreSQLServer::value(observer, "SELECT count(*) FROM pg_locks WHERE NOT granted") == "0") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PQfinish(observer);
  }

 private:
  PGconn* connection_;
};

// Counts through a plain connection, bypassing the store under test. It would block while a
// TableLock is held.
std::string recordCount(const std::string& uri) {
  PGconn* connection = PostgreSQLServer::connect(uri);
  const std::string count = PostgreSQLServer::value(connection, "SELECT count(*) FROM cloud_records");
  PQfinish(connection);
  return count;
}

std::vector<CloudRecordPayload> manyRoots(const CloudKitRecordMapper& mapper, int count) {
  std::vector<CloudRecordPayload> payloads;
  for (int i = 0; i < count; ++i) payloads.push_back(mapper.payload(sampleRoot("R" + std::to_string(i))));
  return payloads;
}

TEST_F(PostgreSQLRecordStoreTest, AStopCancelsASaveWaitingOnTheServerAndKeepsNothing) {
  PostgreSQLRecordStore store(uri_);
  auto db = database(store);
  db.save({});  // the tables and the zone exist
  // Optional, so that the lock can be released before the end of the test.
  std::optional<TableLock> lock(std::in_place, uri_);
  std::stop_source stop;
  std::thread stopper([&] {
    // The stop is requested only once the save is waiting, so it interrupts a running statement
    // and not a save that has yet to begin.
    lock->awaitWaiter(uri_);
    stop.request_stop();
  });
  try {
    db.save(manyRoots(mapper_, 50), stop.get_token());
    ADD_FAILURE() << "saved";
  } catch (const CloudRecordStoreError& error) {
    EXPECT_EQ(error.code(), Code::operationCancelled) << error.what();
  }
  stopper.join();
  // Without this release the count below would wait for the lock forever.
  lock.reset();
  EXPECT_EQ(recordCount(uri_), "0");
  EXPECT_EQ(db.save({mapper_.payload(sampleRoot())}).size(), 1u) << "the store recovers for the next call";
}

TEST_F(PostgreSQLRecordStoreTest, AServerStoppedMidSaveFailsClearlyAndKeepsNothing) {
  PostgreSQLRecordStore store(uri_);
  auto db = database(store);
  db.save({});
  {
    // The inner scope ends the lock's session before the server is started again.
    TableLock lock(uri_);
    std::thread stopper([&] {
      lock.awaitWaiter(uri_);
      // The fast shutdown ends the open sessions, including the waiting save and the lock holder.
      server->stop();
    });
    try {
      db.save(manyRoots(mapper_, 50));
      ADD_FAILURE() << "saved";
    } catch (const CloudRecordStoreError& error) {
      EXPECT_EQ(error.code(), Code::networkFailure) << error.what();
      EXPECT_EQ(std::string(error.what()).find(PostgreSQLServer::password), std::string::npos);
    }
    stopper.join();
  }
  // The port and data folder are unchanged, so the existing URI stays valid.
  server->start();
  // The same store connects again and finds none of the records.
  try {
    // Asking for a missing record by name is an error, while the fetch by type below returns an
    // empty list.
    db.fetch({"Root:R0"});
    ADD_FAILURE() << "found";
  } catch (const CloudRecordStoreError& error) {
    EXPECT_EQ(error.code(), Code::unknownItem) << error.what();
  }
  EXPECT_EQ(db.fetch(std::vector{CloudKitSchema::RecordType::root}).size(), 0u);
  EXPECT_EQ(recordCount(uri_), "0");
}

}  // namespace postgre_sql_record_store_test
}  // namespace kestrova::testing
