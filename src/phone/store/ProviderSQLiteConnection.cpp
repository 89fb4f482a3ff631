/*
 * Runs SQL on one SQLite handle and turns SQLiteError into ProviderStoreError. run and query both
 * go through stepAll, which takes its statement from the cache that prepared fills; exec bypasses
 * that cache. The transaction template in the header calls open, then the body, then finish or
 * undo, passing the depth at entry, so these three must agree on savepoint names. Closing empties
 * the cache before the handle goes, and later SQL then fails as closed.
 */
#include "phone/store/ProviderSQLiteConnection.h"

#include <chrono>

#include "platform/encoding/DecimalText.h"
#include "platform/sqlite/SQLiteError.h"

namespace kestrova {
namespace {

// SQLite's primary result code: without extended codes switched on this is the code itself, but a
// stray extended code must still compare as its primary one.
ProviderStoreError storeError(const SQLiteError& error) {
  // The low byte is the primary code: 261 is 256 + 5, so it becomes 5, SQLite's busy code.
  return ProviderStoreError::sqlite(error.code() & 0xff, error.message());
}

const std::string kSelectMeta = "SELECT value FROM meta WHERE key = ?";
const std::string kUpsertMeta =
    "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
const std::string kDeleteMeta = "DELETE FROM meta WHERE key = ?";

// Resets and clears a cached statement on every way out of a run or a query.
class StatementUse {
 public:
  explicit StatementUse(SQLiteStatement& statement) : statement_(statement) {}
  ~StatementUse() {
    statement_.reset();
    // Resetting alone keeps the bound values, so a later run with fewer arguments would reuse old
    // ones where it expects NULL.
    statement_.clearBindings();
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  SQLiteStatement& statement_;
};

}  // namespace

ProviderSQLiteConnection::ProviderSQLiteConnection(const std::string& path) {
  try {
    connection_.emplace(path, SQLiteConnection::readWrite | SQLiteConnection::create);
    connection_->setBusyTimeout(std::chrono::milliseconds(busyTimeoutMilliseconds));
  } catch (const SQLiteError& error) {
    connection_.reset();
    throw storeError(error);
  }
}

ProviderSQLiteConnection::~ProviderSQLiteConnection() { close(); }

void ProviderSQLiteConnection::close() {
  // Statements first: a handle closed with statements alive would linger as a zombie.
  statements_.clear();
  connection_.reset();
}

std::int64_t ProviderSQLiteConnection::changes() const { return connection_ ? connection_->changes() : 0; }

void ProviderSQLiteConnection::exec(std::string_view sql) {
  if (!connection_) throw ProviderStoreError::closed();
  try {
    connection_->execute(sql);
  } catch (const SQLiteError& error) {
    throw storeError(error);
  }
}

SQLiteStatement& ProviderSQLiteConnection::prepared(const std::string& sql) {
  // The map does not move its elements when it grows, so a returned reference stays valid while
  // further statements are added, as when a row callback runs other SQL.
  if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
  if (!connection_) throw ProviderStoreError::closed();
  try {
    return statements_.emplace(sql, connection_->prepare(sql)).first->second;
  } catch (const SQLiteError& error) {
    throw storeError(error);
  }
}

void ProviderSQLiteConnection::stepAll(const std::string& sql, std::span<const SQLiteValue> arguments,
                                       const std::function<void(const ProviderSQLRow&)>* onRow) {
  SQLiteStatement& statement = prepared(sql);
  // Taken before binding, so a failed bind is cleaned up too. A row callback must not run the same
  // SQL text: it would reset the statement being stepped here.
  StatementUse use(statement);
  try {
    int index = 1;
    for (const auto& argument : arguments) statement.bind(index++, argument);
    while (statement.step()) {
      if (onRow != nullptr) (*onRow)(ProviderSQLRow(statement.row()));
    }
  } catch (const SQLiteError& error) {
    throw storeError(error);
  }
}

void ProviderSQLiteConnection::run(const std::string& sql, std::span<const SQLiteValue> arguments) {
  stepAll(sql, arguments, nullptr);
}

void ProviderSQLiteConnection::query(const std::string& sql, std::span<const SQLiteValue> arguments,
                                     const std::function<void(const ProviderSQLRow&)>& onRow) {
  stepAll(sql, arguments, &onRow);
}

std::optional<std::string> ProviderSQLiteConnection::meta(ProviderStoreSchema::MetaKey key) {
  std::optional<std::string> value;
  bool first = true;
  query(kSelectMeta, {std::string(ProviderStoreSchema::rawValue(key))}, [&](const ProviderSQLRow& row) {
    if (first) value = row.optionalText(0);
    first = false;
  });
  return value;
}

std::optional<std::int64_t> ProviderSQLiteConnection::metaInteger(ProviderStoreSchema::MetaKey key) {
  const auto text = meta(key);
  return text ? DecimalText::signed64(*text) : std::nullopt;
}

void ProviderSQLiteConnection::setMeta(ProviderStoreSchema::MetaKey key, const std::optional<std::string>& value) {
  const std::string name(ProviderStoreSchema::rawValue(key));
  if (value) {
    run(kUpsertMeta, {name, *value});
  } else {
    run(kDeleteMeta, {name});
  }
}

void ProviderSQLiteConnection::prepareSchema(std::span<const std::string_view> pragmas,
                                             std::int64_t initialFPSequence) {
  for (const auto pragma : pragmas) exec(pragma);
  transaction([&] {
    for (const auto statement : ProviderStoreSchema::createStatements) exec(statement);
    // Read with meta rather than metaInteger, which would make a non-decimal version look like a
    // missing one and let the seeding overwrite it.
    const auto stored = meta(ProviderStoreSchema::MetaKey::schemaVersion);
    if (!stored) {
      const std::string start = std::to_string(initialFPSequence);
      setMeta(ProviderStoreSchema::MetaKey::schemaVersion, std::to_string(ProviderStoreSchema::version));
      setMeta(ProviderStoreSchema::MetaKey::fpSeq, start);
      setMeta(ProviderStoreSchema::MetaKey::fpFloor, start);
      // Leaves only the lambda, so the transaction commits the three seeds together with the
      // tables.
      return;
    }
    const auto found = DecimalText::signed64(*stored);
    // An empty found also differs from the version, so text such as abc throws with -1, and a
    // stored 2 throws with 2.
    if (found != ProviderStoreSchema::version) throw ProviderStoreError::schemaMismatch(found.value_or(-1));
  });
}

void ProviderSQLiteConnection::open(int depth) {
  exec(depth == 0 ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT sp" + std::to_string(depth));
}

void ProviderSQLiteConnection::finish(int depth) {
  if (depth == 0) {
    try {
      exec("COMMIT");
    } catch (...) {
      try {
        // A failed COMMIT, for instance a busy one, can leave the transaction open, and the next
        // BEGIN would then fail. If SQLite has already rolled back, this ROLLBACK fails and is
        // ignored.
        exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    return;
  }
  try {
    exec("RELEASE sp" + std::to_string(depth));
  } catch (...) {
    undo(depth);
    throw;
  }
}

void ProviderSQLiteConnection::undo(int depth) noexcept {
  // An undo that fails must never hide the error that caused it.
  const auto quietly = [this](const std::string& sql) {
    try {
      exec(sql);
    } catch (...) {
    }
  };
  if (depth == 0) {
    quietly("ROLLBACK");
  } else {
    const std::string name = "sp" + std::to_string(depth);
    // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE must follow to take
    // it off the stack.
    quietly("ROLLBACK TO " + name);
    quietly("RELEASE " + name);
  }
}

}  // namespace kestrova
