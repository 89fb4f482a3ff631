#include "platform/cloud/SQLiteRecordStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/cloud/CloudRecordRows.h"
#include "platform/cloud/CloudStoredField.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteError.h"
#include "platform/sqlite/SQLiteTransaction.h"

namespace kestrova {
namespace {

constexpr const char* kRecordStoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS cloud_zones (name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS cloud_records (
  zone TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, PRIMARY KEY (zone, name)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS cloud_records_by_type ON cloud_records (zone, type, name);
CREATE TABLE IF NOT EXISTS cloud_fields (
  zone TEXT NOT NULL, record TEXT NOT NULL, field TEXT NOT NULL, kind TEXT NOT NULL,
  text_value TEXT, integer_value INTEGER, real_value REAL, bytes_value BLOB,
  PRIMARY KEY (zone, record, field)) WITHOUT ROWID;
)sql";

constexpr const char* kRecordSelectFields =
    "SELECT r.name, r.type, f.field, f.kind, f.text_value, f.integer_value, f.real_value, f.bytes_value ";

CloudRecordStoreError storeCancelled() {
  return CloudRecordStoreError(CloudRecordStoreError::Code::operationCancelled, "the operation was storeCancelled");
}

CloudRecordStoreError storeZoneNotFound(const std::string& zone) {
  return CloudRecordStoreError(CloudRecordStoreError::Code::zoneNotFound, "zone " + zone + " does not exist");
}

void addRow(CloudRecordRows& rows, const SQLiteRow& row) {
  CloudStoredField stored;
  stored.kind = row.text(3);
  stored.text = row.optionalText(4);
  stored.integer = row.optionalInteger(5);
  stored.real = row.optionalReal(6);
  stored.bytes = row.optionalBlob(7);
  rows.add(row.text(0), row.text(1), row.optionalText(2), std::move(stored));
}

bool zoneExists(SQLiteConnection& connection, const std::string& zone) {
  if (zone == CloudRecordDatabase::defaultZoneName) return true;
  auto statement = connection.prepare("SELECT 1 FROM cloud_zones WHERE name = ?1");
  statement.bind(1, zone);
  return statement.step();
}

}  // namespace

// What a running call shares with the lock-wait handler, which SQLite calls on the same thread.
struct SQLiteRecordStore::Session {
  std::stop_token stop;
  std::chrono::steady_clock::time_point giveUpAt;
};

namespace {
thread_local const void* currentSession = nullptr;
}

SQLiteRecordStore::SQLiteRecordStore(const std::filesystem::path& file) : SQLiteRecordStore(file, Options{}) {}

SQLiteRecordStore::SQLiteRecordStore(const std::filesystem::path& file, Options options) : options_(options) {
  if (options_.pageSize == 0) options_.pageSize = 1;
  try {
    connection_ = std::make_unique<SQLiteConnection>(
        file.string(), SQLiteConnection::readWrite | SQLiteConnection::create | SQLiteConnection::noMutex);
    ::chmod(file.c_str(), 0600);
    // A lock held by another connection is waited out here rather than by SQLite's own timer, so
    // that a stop request ends the wait.
    sqlite3_busy_handler(
        connection_->handle(),
        [](void*, int) -> int {
          const auto* session = static_cast<const Session*>(currentSession);
          if (session == nullptr || session->stop.stop_requested()) return 0;
          if (std::chrono::steady_clock::now() >= session->giveUpAt) return 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return 1;
        },
        nullptr);
    // The opening statements wait for another process's lock as a call does.
    Session opening{std::stop_token(), std::chrono::steady_clock::now() + options_.lockWait};
    currentSession = &opening;
    struct Reset {
      ~Reset() { currentSession = nullptr; }
    } reset;
    // A rollback journal, not WAL: other processes read this store while the agent writes it, and
    // WAL would have every one of them map a shared "-shm" file, where a write the disk refuses
    // (a state folder made unwritable) is a SIGBUS instead of an error. A store of WAL days is
    // turned back here.
    connection_->execute("PRAGMA journal_mode = DELETE; PRAGMA synchronous = NORMAL;");
    connection_->execute(kRecordStoreSchema);
  } catch (const SQLiteError& error) {
    throw CloudRecordStoreError(CloudRecordStoreError::Code::internalError, error.description());
  }
}

SQLiteRecordStore::~SQLiteRecordStore() = default;

template <class Work>
auto SQLiteRecordStore::guarded(std::stop_token stop, Work&& work) {
  std::lock_guard lock(mutex_);
  if (stop.stop_requested()) throw storeCancelled();
  Session session{stop, std::chrono::steady_clock::now() + options_.lockWait};
  currentSession = &session;
  struct Reset {
    ~Reset() { currentSession = nullptr; }
  } reset;
  sqlite3* handle = connection_->handle();
  std::stop_callback interrupt(stop, [handle] { sqlite3_interrupt(handle); });
  try {
    return work(*connection_);
  } catch (const SQLiteError& error) {
    if (error.code() == SQLITE_INTERRUPT || stop.stop_requested()) throw storeCancelled();
    throw CloudRecordStoreError(CloudRecordStoreError::Code::internalError, error.description());
  }
}

void SQLiteRecordStore::fetchZone(const std::string& zone, std::stop_token stop) {
  guarded(stop, [&](SQLiteConnection& connection) {
    if (!zoneExists(connection, zone)) throw storeZoneNotFound(zone);
  });
}

void SQLiteRecordStore::saveZone(const std::string& zone, std::stop_token stop) {
  guarded(stop, [&](SQLiteConnection& connection) {
    auto statement = connection.prepare("INSERT INTO cloud_zones (name) VALUES (?1) ON CONFLICT DO NOTHING");
    statement.bind(1, zone);
    statement.step();
  });
}

void SQLiteRecordStore::modifyRecords(const std::vector<CloudRecord>& records, std::stop_token stop) {
  // Asset files are read one field at a time as the rows are written, so a save holds at most one
  // asset in memory; an unreadable one rolls the whole call back.
  guarded(stop, [&](SQLiteConnection& connection) {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::immediate);
    std::set<std::string, std::less<>> knownZones;
    for (const auto& record : records) {
      if (knownZones.contains(record.zone)) continue;
      if (!zoneExists(connection, record.zone)) throw storeZoneNotFound(record.zone);
      knownZones.insert(record.zone);
    }
    auto upsertRecord = connection.prepare(
        "INSERT INTO cloud_records (zone, name, type) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (zone, name) DO UPDATE SET type = excluded.type");
    auto upsertField = connection.prepare(
        "INSERT INTO cloud_fields (zone, record, field, kind, text_value, integer_value, real_value, bytes_value) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (zone, record, field) DO UPDATE SET "
        "kind = excluded.kind, text_value = excluded.text_value, integer_value = excluded.integer_value, "
        "real_value = excluded.real_value, bytes_value = excluded.bytes_value");
    auto deleteField = connection.prepare("DELETE FROM cloud_fields WHERE zone = ?1 AND record = ?2 AND field = ?3");
    for (size_t index = 0; index < records.size(); ++index) {
      if (stop.stop_requested()) throw storeCancelled();
      const auto& record = records[index];
      upsertRecord.bindAll({record.zone, record.name, record.type});
      upsertRecord.step();
      upsertRecord.reset();
      for (const auto& field : record.clearedFields) {
        deleteField.bindAll({record.zone, record.name, field});
        deleteField.step();
        deleteField.reset();
      }
      for (const auto& [field, value] : record.fields) {
        const auto stored = CloudStoredField::of(field, value);
        upsertField.bindAll({record.zone, record.name, field, stored.kind, SQLiteValue::optionalText(stored.text),
                             SQLiteValue::optionalInteger(stored.integer),
                             stored.real ? SQLiteValue(*stored.real) : SQLiteValue(nullptr),
                             SQLiteValue::optionalBlob(stored.bytes)});
        upsertField.step();
        upsertField.reset();
      }
    }
    transaction.commit();
  });
}

std::vector<CloudFetchedRecord> SQLiteRecordStore::fetchRecords(const std::string& zone,
                                                                const std::vector<std::string>& names,
                                                                std::stop_token stop) {
  return guarded(stop, [&](SQLiteConnection& connection) {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::deferred);
    if (!zoneExists(connection, zone)) throw storeZoneNotFound(zone);
    auto select = connection.prepare(std::string(kRecordSelectFields) +
                                     "FROM cloud_records r LEFT JOIN cloud_fields f "
                                     "ON f.zone = r.zone AND f.record = r.name WHERE r.zone = ?1 AND r.name = ?2");
    std::vector<CloudFetchedRecord> results;
    results.reserve(names.size());
    for (const auto& name : names) {
      CloudRecordRows rows(zone);
      select.bindAll({zone, name});
      while (select.step()) addRow(rows, select.row());
      select.reset();
      auto found = rows.take();
      if (found.empty()) {
        results.push_back({name, CloudRecordStoreError(CloudRecordStoreError::Code::unknownItem,
                                                       "record " + name + " does not exist")});
      } else {
        results.push_back({name, std::move(found.front().second)});
      }
    }
    transaction.commit();
    return results;
  });
}

CloudQueryPage SQLiteRecordStore::queryRecords(const std::string& zone, const std::string& type,
                                               const std::optional<CloudQueryCursor>& cursor, std::stop_token stop) {
  const std::string& pageZone = cursor ? cursor->zone : zone;
  const std::string& pageType = cursor ? cursor->type : type;
  const std::string after = cursor ? cursor->afterName : std::string();
  return guarded(stop, [&](SQLiteConnection& connection) {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::deferred);
    if (!zoneExists(connection, pageZone)) throw storeZoneNotFound(pageZone);
    // One record more than a page tells whether another page follows.
    auto select = connection.prepare(std::string(kRecordSelectFields) +
                                     "FROM (SELECT zone, name, type FROM cloud_records "
                                     "WHERE zone = ?1 AND type = ?2 AND name > ?3 ORDER BY name LIMIT ?4) r "
                                     "LEFT JOIN cloud_fields f ON f.zone = r.zone AND f.record = r.name "
                                     "ORDER BY r.name, f.field");
    select.bindAll({pageZone, pageType, after, static_cast<std::int64_t>(options_.pageSize + 1)});
    CloudRecordRows rows(pageZone);
    while (select.step()) addRow(rows, select.row());
    auto found = rows.take();
    transaction.commit();
    CloudQueryPage page;
    if (found.size() > options_.pageSize) {
      found.pop_back();
      page.next = CloudQueryCursor{pageZone, pageType, found.back().first};
    }
    page.records.reserve(found.size());
    for (auto& [name, result] : found) page.records.push_back(std::move(result));
    return page;
  });
}

std::vector<std::string> SQLiteRecordStore::recordNames(const std::string& zone, const std::string& type,
                                                        std::stop_token stop) {
  return guarded(stop, [&](SQLiteConnection& connection) {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::deferred);
    if (!zoneExists(connection, zone)) throw storeZoneNotFound(zone);
    auto select = connection.prepare("SELECT name FROM cloud_records WHERE zone = ?1 AND type = ?2 ORDER BY name");
    select.bindAll({zone, type});
    std::vector<std::string> names;
    while (select.step()) names.push_back(select.row().text(0));
    transaction.commit();
    return names;
  });
}

void SQLiteRecordStore::deleteRecords(const std::string& zone, const std::vector<std::string>& names,
                                      std::stop_token stop) {
  guarded(stop, [&](SQLiteConnection& connection) {
    SQLiteTransaction transaction(connection, SQLiteTransaction::Mode::immediate);
    if (!zoneExists(connection, zone)) throw storeZoneNotFound(zone);
    auto deleteFields = connection.prepare("DELETE FROM cloud_fields WHERE zone = ?1 AND record = ?2");
    auto deleteRecord = connection.prepare("DELETE FROM cloud_records WHERE zone = ?1 AND name = ?2");
    for (const auto& name : names) {
      if (stop.stop_requested()) throw storeCancelled();
      for (auto* statement : {&deleteFields, &deleteRecord}) {
        statement->bindAll({zone, name});
        statement->step();
        statement->reset();
      }
    }
    transaction.commit();
  });
}

}  // namespace kestrova
