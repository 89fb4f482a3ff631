/*
 * Keeps records in PostgreSQL tables over one libpq connection. Each database call runs inside
 * guarded(), which takes the mutex, opens the connection and creates the tables when needed, ties
 * the stop token to a server-side cancel, and cleans up or drops the connection after an
 * exception. Apart from the two zone calls, each call opens a transaction, checks the zone and
 * commits after its last statement, so a throw before that is rolled back. Writes are pipelined in
 * batches; record reads run one statement at a time and build their records through
 * CloudRecordRows.
 */
#include "platform/cloud/PostgreSQLRecordStore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/cloud/CloudRecordRows.h"
#include "platform/cloud/CloudStoredField.h"

namespace kestrova {
namespace {

using Code = CloudRecordStoreError::Code;

// Runs on every new connection, hence IF NOT EXISTS throughout. COLLATE "C" compares names byte by
// byte, so the page order and the "name > cursor" test do not depend on the server's locale.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS cloud_zones (name TEXT COLLATE "C" PRIMARY KEY);
CREATE TABLE IF NOT EXISTS cloud_records (
  zone TEXT COLLATE "C" NOT NULL, name TEXT COLLATE "C" NOT NULL, type TEXT COLLATE "C" NOT NULL,
  PRIMARY KEY (zone, name));
CREATE INDEX IF NOT EXISTS cloud_records_by_type ON cloud_records (zone, type, name);
CREATE TABLE IF NOT EXISTS cloud_fields (
  zone TEXT COLLATE "C" NOT NULL, record TEXT COLLATE "C" NOT NULL, field TEXT COLLATE "C" NOT NULL,
  kind TEXT NOT NULL, text_value TEXT, integer_value BIGINT, real_value DOUBLE PRECISION, bytes_value BYTEA,
  PRIMARY KEY (zone, record, field));
)sql";

// Any fixed number: it only has to be the same for every process that creates the tables.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(4827391)";

// addRows() reads these columns by position, so this order and the indexes 0 to 7 there must
// change together. Each query adds its own FROM part with the aliases r and f.
constexpr const char* kSelectFields =
    "SELECT r.name, r.type, f.field, f.kind, f.text_value, f.integer_value, f.real_value, f.bytes_value ";

// Statements per pipelined batch: small enough that the answers of one batch always fit the
// socket buffers, so the server never waits on us while we wait on it.
constexpr int kPipelineBatch = 1000;

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// One statement's parameters: texts in text format, bytes in binary format. Null is a null pointer.
class Parameters {
 public:
  Parameters& text(std::string value) { return add(std::move(value), 0); }
  Parameters& optionalText(const std::optional<std::string>& value) { return value ? text(*value) : null(); }
  // Numbers travel as decimal text, which the server parses into the type of the column or cast.
  Parameters& integer(std::int64_t value) { return text(std::to_string(value)); }
  Parameters& optionalInteger(const std::optional<std::int64_t>& value) { return value ? integer(*value) : null(); }
  Parameters& optionalReal(const std::optional<double>& value) {
    if (!value) return null();
    char buffer[32];
    // 17 significant digits bring every finite double back exactly; 0.1 is sent as
    // 0.10000000000000001. The longest such text has 24 characters, so it fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.17g", *value);
    return text(buffer);
  }
  Parameters& optionalBytes(const std::optional<Bytes>& value) {
    // Format 1 sends the bytes as they are. The server then goes by the length, so zero bytes
    // inside an asset do not end it.
    return value ? add(std::string(viewOf(*value)), 1) : null();
  }

  int count() const { return static_cast<int>(values_.size()); }
  // Valid until the parameters change.
  const char* const* values() {
    // Rebuilt on every call, because adding a value can reallocate values_ and move the characters
    // of short strings, which would leave older pointers dangling.
    pointers_.clear();
    for (size_t i = 0; i < values_.size(); ++i) pointers_.push_back(isNull_[i] ? nullptr : values_[i].c_str());
    return pointers_.data();
  }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  // This method and null() append one entry to each of the four parallel vectors, so index 0
  // describes $1 in all of them. The length is taken before the move empties the value.
  Parameters& add(std::string value, int format) {
    lengths_.push_back(static_cast<int>(value.size()));
    values_.push_back(std::move(value));
    formats_.push_back(format);
    isNull_.push_back(false);
    return *this;
  }
  // The empty placeholder keeps later parameters at their index. Only isNull_ makes it an SQL
  // NULL, so an empty text stays different from a missing one.
  Parameters& null() {
    values_.emplace_back();
    lengths_.push_back(0);
    formats_.push_back(0);
    isNull_.push_back(true);
    return *this;
  }

  std::vector<std::string> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<bool> isNull_;
  std::vector<const char*> pointers_;
};

// Readers of binary-format result columns.
std::string textColumn(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<size_t>(PQgetlength(result, row, column)));
}

std::optional<std::string> optionalTextColumn(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return textColumn(result, row, column);
}

// Binary numbers arrive with the most significant byte first: 0 0 0 0 0 0 1 2 gives 1 * 256 + 2 =
// 258. A null or a width other than 8 counts as no value.
std::optional<std::uint64_t> bigEndian64(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column) || PQgetlength(result, row, column) != 8) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

std::optional<Bytes> optionalBytesColumn(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PQgetvalue(result, row, column));
  return Bytes(bytes, bytes + PQgetlength(result, row, column));
}

void addRows(CloudRecordRows& rows, const PGresult* result) {
  for (int row = 0; row < PQntuples(result); ++row) {
    // A record without fields arrives as one row with null in columns 2 to 7. Its kind becomes
    // empty and its field absent, and CloudRecordRows::add() returns before it looks at the stored
    // value.
    CloudStoredField stored;
    stored.kind = optionalTextColumn(result, row, 3).value_or("");
    stored.text = optionalTextColumn(result, row, 4);
    if (auto integer = bigEndian64(result, row, 5)) stored.integer = static_cast<std::int64_t>(*integer);
    // The 64 bits are reinterpreted, not converted: 0x3FF0000000000000 becomes 1.0.
    if (auto real = bigEndian64(result, row, 6)) stored.real = std::bit_cast<double>(*real);
    stored.bytes = optionalBytesColumn(result, row, 7);
    rows.add(textColumn(result, row, 0), textColumn(result, row, 1), optionalTextColumn(result, row, 2),
             std::move(stored));
  }
}

CloudRecordStoreError cancelled() { return CloudRecordStoreError(Code::operationCancelled, "the operation was cancelled"); }

CloudRecordStoreError zoneNotFound(const std::string& zone) {
  return CloudRecordStoreError(Code::zoneNotFound, "zone " + zone + " does not exist");
}

// Server messages can go on with detail lines. "ERROR: x \r\nDETAIL: y" becomes "ERROR: x"; a text
// without a line break is only trimmed at its end.
std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// One open server connection with its cancel handle and prepared statements.
class PostgreSQLRecordStore::Connection {
 public:
  // Takes ownership of the libpq connection. The password is held by reference, so the string must
  // outlive this object.
  Connection(PGconn* connection, const std::string& password) : connection_(connection), password_(password) {}
  ~Connection() {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    PQfinish(connection_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool broken() const { return PQstatus(connection_) != CONNECTION_OK; }

  // The cancel handle carries the server's key for this session, known only once it is open.
  void opened() { cancel_ = PQgetCancel(connection_); }

  // Safe from any thread while another runs a statement.
  void cancel() const {
    // This only asks the server to cancel. The running statement then fails with state 57014,
    // which failure() turns into operationCancelled. Before opened() there is no handle and
    // nothing happens.
    char message[256];
    if (cancel_ != nullptr) PQcancel(cancel_, message, sizeof message);
  }

  // The text of a libpq or server message, without connection details.
  std::string masked(std::string text) const {
    if (!password_.empty()) {
      for (size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at)) {
        text.replace(at, password_.size(), "****");
      }
    }
    return firstLine(text);
  }

  CloudRecordStoreError failure(const PGresult* result, const std::stop_token& stop) const {
    // A null result means that libpq itself failed: there is no SQLSTATE, and the text comes from
    // the connection instead.
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlState = state != nullptr ? state : "";
    std::string message = masked(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(connection_));
    if (message.empty()) message = masked(PQerrorMessage(connection_));
    // The order of these tests decides the code. A requested stop wins over everything else, so an
    // error that merely coincides with it is also reported as cancelled.
    if (sqlState == "57014" || stop.stop_requested()) return cancelled();
    // Class 08 holds connection errors and 57P server shutdowns. A connection that is already
    // broken counts as a network failure whatever state the server sent.
    if (broken() || sqlState.starts_with("08") || sqlState.starts_with("57P")) {
      return CloudRecordStoreError(Code::networkFailure, "PostgreSQL: " + message);
    }
    if (sqlState.starts_with("28")) return CloudRecordStoreError(Code::notAuthenticated, "PostgreSQL: " + message);
    return CloudRecordStoreError(Code::internalError, "PostgreSQL: " + message);
  }

  // Runs SQL without parameters (several statements allowed).
  void execute(const char* sql, const std::stop_token& stop) {
    // PQexec stops at the first failing statement and returns the last result it got, so one check
    // covers a text with several statements.
    Result result(PQexec(connection_, sql));
    check(result.get(), stop);
  }

  Result run(const std::string& sql, Parameters& parameters, const std::stop_token& stop) {
    // The null type list lets the server infer the parameter types. The last argument asks for
    // binary results, the form that the column readers above expect.
    Result result(PQexecParams(connection_, sql.c_str(), parameters.count(), nullptr, parameters.values(),
                               parameters.lengths(), parameters.formats(), 1));
    check(result.get(), stop);
    return result;
  }

  void check(const PGresult* result, const std::stop_token& stop) const {
    const auto status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw failure(result, stop);
  }

  // Sends statements without waiting for each answer; flush() waits for all of them and throws the
  // first failure.
  void enterPipeline() {
    if (PQenterPipelineMode(connection_) != 1) throw failure(nullptr, {});
    pending_ = 0;
  }
  void send(const std::string& sql, Parameters& parameters, const std::stop_token& stop) {
    // libpq copies the parameters into its own buffer, so the caller's object may go away before
    // flush().
    if (PQsendQueryParams(connection_, sql.c_str(), parameters.count(), nullptr, parameters.values(),
                          parameters.lengths(), parameters.formats(), 1) != 1) {
      throw failure(nullptr, stop);
    }
    // With 2500 statements, sends 1000 and 2000 flush and the last 500 wait for the caller's
    // flush(). The error of one statement can therefore surface from a later send().
    if (++pending_ >= kPipelineBatch) flush(stop);
  }
  void flush(const std::stop_token& stop) {
    // The sync ends the batch: after a failed statement the server skips the rest up to this mark.
    // It commits nothing, because the callers have opened a transaction with BEGIN.
    if (PQpipelineSync(connection_) != 1) throw failure(nullptr, stop);
    std::optional<CloudRecordStoreError> firstFailure;
    for (int answered = 0; answered < pending_; ++answered) {
      Result result(PQgetResult(connection_));
      if (!result) throw failure(nullptr, stop);
      const auto status = PQresultStatus(result.get());
      // If statement 3 of 5 fails, 4 and 5 come back as PGRES_PIPELINE_ABORTED, which says nothing
      // about the cause, so they are not taken for the failure. Reading goes on to keep the
      // connection in step.
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_ABORTED &&
          !firstFailure) {
        firstFailure = failure(result.get(), stop);
      }
      // A null result closes the answer of one statement and must be read before the next
      // statement's answer can be fetched.
      while (Result(PQgetResult(connection_))) {
      }
    }
    pending_ = 0;
    Result sync(PQgetResult(connection_));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) throw failure(sync.get(), stop);
    // Thrown only after the sync has been read, so no answers of this batch are left on the
    // connection.
    if (firstFailure) throw *firstFailure;
  }
  void exitPipeline() {
    // libpq refuses to leave pipeline mode while results are unread, so flush() has to come first.
    if (PQexitPipelineMode(connection_) != 1) throw failure(nullptr, {});
  }

  bool zoneExists(const std::string& zone, const std::stop_token& stop) {
    // The default zone needs no row in cloud_zones, so it is answered without a query.
    if (zone == CloudRecordDatabase::defaultZoneName) return true;
    Parameters parameters;
    parameters.text(zone);
    return PQntuples(run("SELECT 1 FROM cloud_zones WHERE name = $1", parameters, stop).get()) > 0;
  }

  // Leaves pipeline mode and rolls back whatever transaction is open. False when the connection
  // cannot be brought back to a clean state and must be dropped.
  bool abandon() {
    if (broken()) return false;
    if (PQpipelineStatus(connection_) != PQ_PIPELINE_OFF) {
      // Queries may still sit unsent in the pipeline: a sync sends them, and their results are read
      // up to its marker. An empty read twice in a row means the connection has nothing more to say.
      pending_ = 0;
      if (PQpipelineSync(connection_) != 1) return false;
      for (int emptyReads = 0; emptyReads < 2;) {
        Result result(PQgetResult(connection_));
        // A single null read is normal between the answers of two statements, so the loop goes on
        // after it.
        if (!result) {
          ++emptyReads;
          continue;
        }
        emptyReads = 0;
        if (PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) break;
      }
      if (PQexitPipelineMode(connection_) != 1) return false;
    }
    // Idle means that no transaction is open, as after a failed saveZone(), so there is nothing to
    // undo.
    if (PQtransactionStatus(connection_) == PQTRANS_IDLE) return true;
    // A late cancel can hit this statement too. Any failure here returns false, and guarded() then
    // drops the connection.
    Result rollback(PQexec(connection_, "ROLLBACK"));
    return rollback && PQresultStatus(rollback.get()) == PGRES_COMMAND_OK;
  }

 private:
  PGconn* connection_;
  PGcancel* cancel_ = nullptr;
  const std::string& password_;
  int pending_ = 0;
};

PostgreSQLRecordStore::PostgreSQLRecordStore(std::string connection)
    : PostgreSQLRecordStore(std::move(connection), Options{}) {}

PostgreSQLRecordStore::PostgreSQLRecordStore(std::string connection, Options options)
    : connectionText_(std::move(connection)), options_(options) {
  // With a page size of 0, queryRecords() would read one record, pop it and call back() on an
  // empty list.
  if (options_.pageSize == 0) options_.pageSize = 1;
  char* parseError = nullptr;
  // Parsing here rejects a malformed text before any call is made and yields the password that
  // masked() hides. Nothing is connected yet; that waits for the first guarded() call.
  PQconninfoOption* parsed = PQconninfoParse(connectionText_.c_str(), &parseError);
  if (parsed == nullptr) {
    if (parseError != nullptr) PQfreemem(parseError);
    throw CloudRecordStoreError(Code::invalidArguments, "the PostgreSQL connection text cannot be parsed");
  }
  for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    // The assignment copies the value, which PQconninfoFree releases below.
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) password_ = option->val;
  }
  PQconninfoFree(parsed);
}

// Defaulted here because Connection is a complete type only in this file, and destroying the store
// destroys its connection.
PostgreSQLRecordStore::~PostgreSQLRecordStore() = default;

template <class Work>
auto PostgreSQLRecordStore::guarded(std::stop_token stop, Work&& work) {
  std::lock_guard lock(mutex_);
  // Tested once the lock is held, so a call whose stop came while it waited for its turn ends
  // without touching the connection.
  if (stop.stop_requested()) throw cancelled();
  // A break that libpq already knows of leads to a new connection. One that shows up only during
  // work fails that call, which is not retried.
  if (connection_ && connection_->broken()) connection_.reset();
  if (!connection_) {
    PGconn* raw = PQconnectStart(connectionText_.c_str());
    if (raw == nullptr) throw CloudRecordStoreError(Code::internalError, "PostgreSQL: out of memory");
    // Owns raw from here on, so each throw below closes the connection. connection_ is set only
    // after the schema has been committed, so a half-prepared connection is not kept.
    auto fresh = std::make_unique<Connection>(raw, password_);
    const auto giveUpAt = std::chrono::steady_clock::now() + options_.connectTimeout;
    // libpq asks callers to behave before the first PQconnectPoll as if it had returned
    // PGRES_POLLING_WRITING.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
      if (PQstatus(raw) == CONNECTION_BAD || polling == PGRES_POLLING_FAILED) {
        const std::string message = fresh->masked(PQerrorMessage(raw));
        std::string lowered = message;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
        // A failed connection attempt gives no result to take an SQLSTATE from, so the words
        // decide: "password authentication failed" becomes notAuthenticated, "connection refused"
        // becomes networkFailure.
        const bool refused = lowered.find("authentication") != std::string::npos ||
                             lowered.find("password") != std::string::npos;
        throw CloudRecordStoreError(refused ? Code::notAuthenticated : Code::networkFailure, "PostgreSQL: " + message);
      }
      if (stop.stop_requested()) throw cancelled();
      if (std::chrono::steady_clock::now() >= giveUpAt) {
        throw CloudRecordStoreError(Code::networkFailure, "PostgreSQL: the connection attempt timed out");
      }
      // The socket is asked for in every round, since libpq may switch to another one while it
      // tries several addresses.
      pollfd descriptor{PQsocket(raw), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      // Waits at most 100 ms, so the stop token and the deadline are looked at about ten times a
      // second. When nothing is ready, polling keeps its value and the same wait is repeated.
      if (::poll(&descriptor, 1, 100) > 0) polling = PQconnectPoll(raw);
    }
    fresh->opened();
    // CREATE ... IF NOT EXISTS sends a notice for each table that is already there, and this
    // setting keeps those notices from being sent.
    Result quiet(PQexec(raw, "SET client_min_messages = warning"));
    // The lock lasts until the end of the transaction, so it is taken after BEGIN and released by
    // COMMIT. Without it, two processes that create the tables at the same moment can collide in
    // spite of IF NOT EXISTS.
    fresh->execute("BEGIN", stop);
    fresh->execute(kSchemaLock, stop);
    fresh->execute(kSchema, stop);
    fresh->execute("COMMIT", stop);
    connection_ = std::move(fresh);
  }
  Connection& connection = *connection_;
  // Runs on the thread that requests the stop, or right here if the stop has already come. It is
  // unregistered before the mutex is released, so it does not reach into the next caller's turn.
  std::stop_callback cancelOnStop(stop, [&connection] { connection.cancel(); });
  try {
    return work(connection);
  } catch (...) {
    // A failure inside a transaction leaves it aborted; a broken connection is made anew next time.
    if (!connection.abandon()) connection_.reset();
    throw;
  }
}

void PostgreSQLRecordStore::fetchZone(const std::string& zone, std::stop_token stop) {
  guarded(stop, [&](Connection& connection) {
    if (!connection.zoneExists(zone, stop)) throw zoneNotFound(zone);
  });
}

void PostgreSQLRecordStore::saveZone(const std::string& zone, std::stop_token stop) {
  guarded(stop, [&](Connection& connection) {
    Parameters parameters;
    parameters.text(zone);
    // ON CONFLICT DO NOTHING makes saving an existing zone succeed. A single statement commits by
    // itself, so no BEGIN is needed.
    connection.run("INSERT INTO cloud_zones (name) VALUES ($1) ON CONFLICT DO NOTHING", parameters, stop);
  });
}

// Fields that are neither set nor cleared keep their rows: saving a = 1 with b cleared over stored
// a, b and c leaves a = 1 and c. Statements run in list order, so when a record is listed twice
// the later values win.
void PostgreSQLRecordStore::modifyRecords(const std::vector<CloudRecord>& records, std::stop_token stop) {
  static const std::string upsertRecord =
      "INSERT INTO cloud_records (zone, name, type) VALUES ($1, $2, $3) "
      "ON CONFLICT (zone, name) DO UPDATE SET type = excluded.type";
  // All value columns are overwritten, so a field that changes from text to integer does not keep
  // its old text.
  static const std::string upsertField =
      "INSERT INTO cloud_fields (zone, record, field, kind, text_value, integer_value, real_value, bytes_value) "
      "VALUES ($1, $2, $3, $4, $5, $6::bigint, $7::double precision, $8::bytea) "
      "ON CONFLICT (zone, record, field) DO UPDATE SET kind = excluded.kind, text_value = excluded.text_value, "
      "integer_value = excluded.integer_value, real_value = excluded.real_value, bytes_value = excluded.bytes_value";
  static const std::string deleteField = "DELETE FROM cloud_fields WHERE zone = $1 AND record = $2 AND field = $3";

  // Asset files are read one field at a time as the rows are sent (libpq flushes its buffer as it
  // fills), so a save holds at most one asset in memory; an unreadable one rolls the call back.
  guarded(stop, [&](Connection& connection) {
    connection.execute("BEGIN", stop);
    // Remembers zones already found, so 500 records of one zone need a single lookup. The lookups
    // come before the pipeline starts, because run() uses a blocking libpq call that is not
    // allowed in pipeline mode.
    std::set<std::string, std::less<>> knownZones;
    for (const auto& record : records) {
      if (knownZones.contains(record.zone)) continue;
      if (!connection.zoneExists(record.zone, stop)) throw zoneNotFound(record.zone);
      knownZones.insert(record.zone);
    }
    connection.enterPipeline();
    for (size_t index = 0; index < records.size(); ++index) {
      // A cancel that arrives while no statement is running has no effect on the server, so the
      // token is also tested between records.
      if (stop.stop_requested()) throw cancelled();
      const auto& record = records[index];
      Parameters recordParameters;
      recordParameters.text(record.zone).text(record.name).text(record.type);
      connection.send(upsertRecord, recordParameters, stop);
      // Deletes go out before the upserts, so a field that is both cleared and set ends up set.
      for (const auto& field : record.clearedFields) {
        Parameters parameters;
        parameters.text(record.zone).text(record.name).text(field);
        connection.send(deleteField, parameters, stop);
      }
      for (const auto& [field, value] : record.fields) {
        const auto stored = CloudStoredField::of(field, value);
        Parameters parameters;
        parameters.text(record.zone)
            .text(record.name)
            .text(field)
            .text(stored.kind)
            .optionalText(stored.text)
            .optionalInteger(stored.integer)
            .optionalReal(stored.real)
            .optionalBytes(stored.bytes);
        connection.send(upsertField, parameters, stop);
      }
    }
    // Collects the statements since the last full batch. With an empty list it sends just the
    // sync, and an empty transaction is committed.
    connection.flush(stop);
    connection.exitPipeline();
    // The last test before the changes become permanent; a throw here still rolls all of them
    // back.
    if (stop.stop_requested()) throw cancelled();
    connection.execute("COMMIT", stop);
  });
}

std::vector<CloudFetchedRecord> PostgreSQLRecordStore::fetchRecords(const std::string& zone,
                                                                    const std::vector<std::string>& names,
                                                                    std::stop_token stop) {
  // The LEFT JOIN gives a record without fields one row of nulls, while a missing record gives no
  // row at all. That difference decides between an empty record and unknownItem.
  static const std::string select = std::string(kSelectFields) +
                                    "FROM cloud_records r LEFT JOIN cloud_fields f "
                                    "ON f.zone = r.zone AND f.record = r.name WHERE r.zone = $1 AND r.name = $2";
  return guarded(stop, [&](Connection& connection) {
    // REPEATABLE READ gives the whole transaction one snapshot, so the zone check and the lookups
    // of all names see the same state even while others write.
    connection.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", stop);
    if (!connection.zoneExists(zone, stop)) throw zoneNotFound(zone);
    std::vector<CloudFetchedRecord> results;
    results.reserve(names.size());
    // One query per name keeps the order asked and gives a repeated name a result each time.
    for (const auto& name : names) {
      Parameters parameters;
      parameters.text(zone).text(name);
      const Result rowsOfName = connection.run(select, parameters, stop);
      CloudRecordRows rows(zone);
      addRows(rows, rowsOfName.get());
      auto found = rows.take();
      if (found.empty()) {
        results.push_back({name, CloudRecordStoreError(Code::unknownItem, "record " + name + " does not exist")});
      } else {
        // Zone and name form the primary key, so at most one record was found.
        results.push_back({name, std::move(found.front().second)});
      }
    }
    connection.execute("COMMIT", stop);
    return results;
  });
}

CloudQueryPage PostgreSQLRecordStore::queryRecords(const std::string& zone, const std::string& type,
                                                   const std::optional<CloudQueryCursor>& cursor,
                                                   std::stop_token stop) {
  // The limit counts records in the inner select. Applied to the joined rows it could cut a record
  // off between two fields. The outer ORDER BY keeps the rows of one record together, as
  // CloudRecordRows needs.
  static const std::string select = std::string(kSelectFields) +
                                    "FROM (SELECT zone, name, type FROM cloud_records "
                                    "WHERE zone = $1 AND type = $2 AND name > $3 ORDER BY name LIMIT $4::bigint) r "
                                    "LEFT JOIN cloud_fields f ON f.zone = r.zone AND f.record = r.name "
                                    "ORDER BY r.name, f.field";
  const std::string& pageZone = cursor ? cursor->zone : zone;
  const std::string& pageType = cursor ? cursor->type : type;
  // The record named by the cursor need not exist any more: the comparison goes on with the next
  // greater name.
  const std::string after = cursor ? cursor->afterName : std::string();
  return guarded(stop, [&](Connection& connection) {
    connection.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", stop);
    if (!connection.zoneExists(pageZone, stop)) throw zoneNotFound(pageZone);
    // One record more than a page tells whether another page follows.
    Parameters parameters;
    parameters.text(pageZone).text(pageType).text(after).integer(static_cast<std::int64_t>(options_.pageSize + 1));
    const Result result = connection.run(select, parameters, stop);
    connection.execute("COMMIT", stop);
    CloudRecordRows rows(pageZone);
    addRows(rows, result.get());
    auto found = rows.take();
    CloudQueryPage page;
    // With page size 2 and records a, b, c and d, the limit of 3 returns a, b and c. The extra c
    // is dropped and the cursor holds b, so the next page starts at c. With only a and b there is
    // no cursor.
    if (found.size() > options_.pageSize) {
      found.pop_back();
      page.next = CloudQueryCursor{pageZone, pageType, found.back().first};
    }
    page.records.reserve(found.size());
    // Damaged records stay on the page as errors and count towards its size.
    for (auto& [name, record] : found) page.records.push_back(std::move(record));
    return page;
  });
}

std::vector<std::string> PostgreSQLRecordStore::recordNames(const std::string& zone, const std::string& type,
                                                            std::stop_token stop) {
  return guarded(stop, [&](Connection& connection) {
    connection.execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", stop);
    if (!connection.zoneExists(zone, stop)) throw zoneNotFound(zone);
    Parameters parameters;
    parameters.text(zone).text(type);
    // The index on zone, type and name holds all that this query filters, sorts and returns, and
    // the fields table is not touched.
    const Result result =
        connection.run("SELECT name FROM cloud_records WHERE zone = $1 AND type = $2 ORDER BY name", parameters, stop);
    connection.execute("COMMIT", stop);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(PQntuples(result.get())));
    for (int row = 0; row < PQntuples(result.get()); ++row) names.push_back(textColumn(result.get(), row, 0));
    return names;
  });
}

void PostgreSQLRecordStore::deleteRecords(const std::string& zone, const std::vector<std::string>& names,
                                          std::stop_token stop) {
  // The schema has no foreign key from fields to records, so deleting a record does not remove its
  // fields; each table needs its own statement.
  static const std::string deleteFields = "DELETE FROM cloud_fields WHERE zone = $1 AND record = $2";
  static const std::string deleteRecord = "DELETE FROM cloud_records WHERE zone = $1 AND name = $2";
  guarded(stop, [&](Connection& connection) {
    connection.execute("BEGIN", stop);
    if (!connection.zoneExists(zone, stop)) throw zoneNotFound(zone);
    connection.enterPipeline();
    for (const auto& name : names) {
      if (stop.stop_requested()) throw cancelled();
      // Two statements per name count towards the batch: 600 names make 1200, so send() flushes
      // once at 1000 and the call below collects 200. A name without a record deletes no rows,
      // which is not an error.
      for (const auto* statement : {&deleteFields, &deleteRecord}) {
        Parameters parameters;
        parameters.text(zone).text(name);
        connection.send(*statement, parameters, stop);
      }
    }
    connection.flush(stop);
    connection.exitPipeline();
    // The deletes have run but are not committed yet, so a stop seen here still brings every
    // record back.
    if (stop.stop_requested()) throw cancelled();
    connection.execute("COMMIT", stop);
  });
}

}  // namespace kestrova
