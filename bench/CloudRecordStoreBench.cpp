// Saving 10 000 item payloads through the production database and reading them back by type, on the
// SQLite store and on the PostgreSQL store (a server this program starts), each beside the same
// rows written by a bare loop of prepared statements in one transaction and read back by type with one
// query, as the store's fetch reads them. One iteration is the whole batch, so the time column reads
// as time per 10 000 records. Three alternating rounds ("sqlite/store/round:<n>", "sqlite/bare/...").
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <memory>

#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/cloud/CloudKitRecordMapper.h"
#include "platform/cloud/CloudStoredField.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteTransaction.h"
#include "postgres/PostgreSQLServer.h"
#include "support/BenchMachine.h"
#include "support/BenchPairs.h"

namespace kestrova {
namespace {

// The batch size all four benchmarks share: it sets how many payloads are built, the least number
// of rows a bare read-back must return, and the item count reported for each iteration.
constexpr int kRecords = 10000;

// Built at the first call and then shared, so the stores and the bare loops work from the same
// data and no batch is built twice.
const std::vector<CloudRecordPayload>& payloads() {
  static const std::vector<CloudRecordPayload> all = [] {
    std::vector<CloudRecordPayload> out;
    const CloudKitRecordMapper mapper;
    for (int index = 0; index < kRecords; ++index) {
      const std::string number = std::to_string(index);
      // Every value follows from the index, so the rows are the same in each run. Fifty neighbours
      // share a parent: index 123 gives "item-123" under "parent-2" (123 / 50), with generations
      // 123 and 61 (123 / 2).
      out.push_back(mapper.payload(ItemRecord(
          ItemID("item-" + number), RootID("root-documents"), ItemID("parent-" + std::to_string(index / 50)),
          "Report " + number + " (final).pdf", ItemKind::file, SyncGeneration(index), SyncGeneration(index / 2),
          std::string(64, 'f'), 1000000 + index, dates::fromWholeSeconds(1700000000 + index), std::nullopt,
          SyncGeneration(index / 2), DeviceID("mac-agent-studio"), SyncState::synced)));
    }
    return out;
  }();
  return all;
}

// The records the production database would hand its store.
const std::vector<CloudRecord>& records() {
  // Uses the same mapping and zone name as saveAndQuery, which keeps the bare loops' rows
  // comparable with the store's. The assets folder lasts only while the list is built, so nothing
  // may rely on files in it afterwards.
  static const std::vector<CloudRecord> all = [] {
    testing::TemporaryFolder assets;
    const CloudKitRuntimeAdapter adapter(CloudKitZoneID{"KestrovaSyncZone"}, assets.path());
    std::vector<CloudRecord> out;
    for (const auto& payload : payloads()) out.push_back(adapter.record(payload));
    return out;
  }();
  return all;
}

// Started at the first call, so a run filtered to the SQLite rows never needs a server. Both
// PostgreSQL benchmarks use this one instance but ask it for a new database each time they run.
testing::PostgreSQLServer& server() {
  static testing::PostgreSQLServer instance;
  return instance;
}

// Takes the store through its base class, so SQLite and PostgreSQL go through exactly the same
// production code. The store outlives the loop: the first iteration meets an empty store, later
// ones save the same names over existing records.
void saveAndQuery(benchmark::State& state, CloudRecordDatabase& store, const std::filesystem::path& assets) {
  CloudKitProductionDatabase database(store, CloudKitRuntimeAdapter(CloudKitZoneID{"KestrovaSyncZone"}, assets));
  for (auto _ : state) {
    database.save(payloads());
    const auto back = database.fetch(std::vector{CloudKitSchema::RecordType::item});
    if (back.size() != payloads().size()) state.SkipWithError("records missing");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  benchRecordMachine(state);
}

void sqliteStoreSaveAndQuery(benchmark::State& state) {
  // Declared before the store so that it is destroyed after it; the database file is closed before
  // its folder goes.
  testing::TemporaryFolder folder;
  SQLiteRecordStore store(folder / "records.sqlite");
  saveAndQuery(state, store, folder / "assets");
}

void postgresStoreSaveAndQuery(benchmark::State& state) {
  // Holds only the assets here, as the records themselves live in the server's database.
  testing::TemporaryFolder folder;
  PostgreSQLRecordStore store(server().newDatabase());
  saveAndQuery(state, store, folder / "assets");
}

// The floor: the same record and field rows, one prepared insert each, in one transaction.
void sqliteBarePreparedLoop(benchmark::State& state) {
  testing::TemporaryFolder folder;
  SQLiteConnection connection((folder / "bare.sqlite").string(), SQLiteConnection::readWrite | SQLiteConnection::create);
  // The journal mode cannot be changed inside a transaction, so this runs before the loop opens
  // one. WITHOUT ROWID keeps the rows in the primary key's own tree, where a record's fields lie
  // side by side for the join below.
  connection.execute(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
      "CREATE TABLE records (zone TEXT, name TEXT, type TEXT, PRIMARY KEY (zone, name)) WITHOUT ROWID;"
      "CREATE TABLE fields (zone TEXT, record TEXT, field TEXT, kind TEXT, text_value TEXT, integer_value INTEGER,"
      " real_value REAL, bytes_value BLOB, PRIMARY KEY (zone, record, field)) WITHOUT ROWID;");
  for (auto _ : state) {
    // One transaction for the whole batch; without it each insert would commit by itself and the
    // floor would mostly measure commits.
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::immediate);
    // OR REPLACE is needed from the second iteration on, when every key already exists and a plain
    // INSERT would break the primary key.
    auto insertRecord = connection.prepare("INSERT OR REPLACE INTO records VALUES (?1, ?2, ?3)");
    auto insertField = connection.prepare("INSERT OR REPLACE INTO fields VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    for (const auto& record : records()) {
      insertRecord.bindAll({record.zone, record.name, record.type});
      insertRecord.step();
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      insertRecord.reset();
      for (const auto& [field, value] : record.fields) {
        const auto stored = CloudStoredField::of(field, value);
        // Optionals that hold nothing are bound as NULL; real_value is NULL for every row.
        insertField.bindAll({record.zone, record.name, field, stored.kind, SQLiteValue::optionalText(stored.text),
                             SQLiteValue::optionalInteger(stored.integer), nullptr,
                             SQLiteValue::optionalBlob(stored.bytes)});
        insertField.step();
        insertField.reset();
      }
    }
    transaction.commit();
    // Read back by type, every field of every record, as the store's fetch does.
    auto fetch = connection.prepare(
        "SELECT r.name, f.field, f.kind, f.text_value, f.integer_value, f.bytes_value FROM records r"
        " JOIN fields f ON f.zone = r.zone AND f.record = r.name WHERE r.type = ?1 ORDER BY r.name");
    // One type is enough to read everything back, since all records come from the same kind of
    // payload.
    fetch.bindAll({records().front().type});
    std::int64_t rows = 0;
    while (fetch.step()) {
      const SQLiteRow row = fetch.row();
      benchmark::DoNotOptimize(row.text(0));
      benchmark::DoNotOptimize(row.optionalBlob(5));
      ++rows;
    }
    // Counts joined field rows, not records: a record with three fields adds three.
    if (rows < kRecords) state.SkipWithError("records missing");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  benchRecordMachine(state);
}

void postgresBarePreparedLoop(benchmark::State& state) {
  // A raw libpq handle, owned here until PQfinish; each PGresult likewise needs its own PQclear.
  PGconn* connection = testing::PostgreSQLServer::connect(server().newDatabase());
  testing::PostgreSQLServer::execute(connection,
                                     "CREATE TABLE records (zone TEXT, name TEXT, type TEXT, PRIMARY KEY (zone, name));"
                                     "CREATE TABLE fields (zone TEXT, record TEXT, field TEXT, kind TEXT, text_value TEXT,"
                                     " integer_value BIGINT, real_value DOUBLE PRECISION, bytes_value BYTEA,"
                                     " PRIMARY KEY (zone, record, field))");
  // Prepared statements last as long as the connection, so these are made once, outside the timed
  // loop. Repeated iterations take the ON CONFLICT branch.
  PQclear(PQprepare(connection, "record",
                    "INSERT INTO records VALUES ($1, $2, $3) ON CONFLICT (zone, name) DO UPDATE SET type = excluded.type",
                    3, nullptr));
  PQclear(PQprepare(connection, "field",
                    "INSERT INTO fields VALUES ($1, $2, $3, $4, $5, $6::bigint, NULL, $7::bytea) "
                    "ON CONFLICT (zone, record, field) DO UPDATE SET kind = excluded.kind",
                    7, nullptr));
  for (auto _ : state) {
    testing::PostgreSQLServer::execute(connection, "BEGIN");
    for (const auto& record : records()) {
      const char* recordValues[] = {record.zone.c_str(), record.name.c_str(), record.type.c_str()};
      PQclear(PQexecPrepared(connection, "record", 3, recordValues, nullptr, nullptr, 0));
      for (const auto& [field, value] : record.fields) {
        const auto stored = CloudStoredField::of(field, value);
        // These strings must outlive the call below, because values holds only pointers into them.
        // The optional, not the text, decides what is sent: an absent value becomes a null pointer
        // and so SQL NULL, while present but empty bytes stay an empty value.
        const std::string integer = stored.integer ? std::to_string(*stored.integer) : "";
        const std::string bytes = stored.bytes ? std::string(viewOf(*stored.bytes)) : "";
        const char* values[] = {record.zone.c_str(), record.name.c_str(), field.c_str(), stored.kind.c_str(),
                                stored.text ? stored.text->c_str() : nullptr, stored.integer ? integer.c_str() : nullptr,
                                stored.bytes ? bytes.data() : nullptr};
        // libpq ignores lengths for text parameters and needs one only for $7, sent in binary so
        // that zero bytes survive.
        const int lengths[] = {0, 0, 0, 0, 0, 0, static_cast<int>(bytes.size())};
        const int formats[] = {0, 0, 0, 0, 0, 0, 1};
        // Each call waits for the server's answer, so a record with three fields costs four round
        // trips.
        PQclear(PQexecPrepared(connection, "field", 7, values, lengths, formats, 0));
      }
    }
    testing::PostgreSQLServer::execute(connection, "COMMIT");
    // Read back by type, every field of every record, as the store's fetch does.
    const char* type[] = {records().front().type.c_str()};
    // The last argument asks for binary results, which spares bytea values the text encoding. The
    // whole result is held in memory on return, whereas the SQLite loop steps row by row.
    PGresult* back = PQexecParams(connection,
                                  "SELECT r.name, f.field, f.kind, f.text_value, f.integer_value, f.bytes_value"
                                  " FROM records r JOIN fields f ON f.zone = r.zone AND f.record = r.name"
                                  " WHERE r.type = $1 ORDER BY r.name",
                                  1, nullptr, type, nullptr, nullptr, 1);
    if (PQresultStatus(back) != PGRES_TUPLES_OK || PQntuples(back) < kRecords) state.SkipWithError("records missing");
    PQclear(back);
  }
  PQfinish(connection);
  state.SetItemsProcessed(state.iterations() * kRecords);
  benchRecordMachine(state);
}

// Each store and its floor alternate, round after round (support/BenchPairs.h), so that both meet the
// same minute of this shared machine.
const bool storeRoundsRegistered = registerAlternatingRounds(
    {{"sqlite/store", sqliteStoreSaveAndQuery},
     {"sqlite/bare", sqliteBarePreparedLoop},
     {"postgres/store", postgresStoreSaveAndQuery},
     {"postgres/bare", postgresBarePreparedLoop}},
    [](benchmark::internal::Benchmark* run) { run->Unit(benchmark::kMillisecond)->UseRealTime(); });

}  // namespace
}  // namespace kestrova

// The rounds are already registered when main starts, because storeRoundsRegistered is initialised
// before it.
BENCHMARK_MAIN();
