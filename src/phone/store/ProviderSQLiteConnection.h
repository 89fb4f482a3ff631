#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "phone/store/ProviderSQLRow.h"
#include "phone/store/ProviderStoreError.h"
#include "phone/store/ProviderStoreSchema.h"
#include "platform/sqlite/SQLiteConnection.h"
#include "platform/sqlite/SQLiteValue.h"

namespace kestrova {

// The provider store's one gateway to SQLite: opens a database, keeps one prepared statement per
// distinct SQL text, runs statements with bound values, reads and writes meta entries, prepares
// the schema, and runs bodies in transactions that nest through savepoints. Every failure throws
// ProviderStoreError; a closed connection fails with sqlite(21, "closed"). Parameter values are
// SQLiteValue: an integer, text, a blob (an empty one stays a zero-length blob) or NULL.
//
// No lock: one caller at a time. Other connections to the same file meet through SQLite's locks,
// a 2 s busy time-out and immediate transactions.
class ProviderSQLiteConnection final {
 public:
  static constexpr int busyTimeoutMilliseconds = 2000;

  // Opens (creating when missing) the database at `path`, or a private one for ":memory:", read
  // and write, default VFS, with the 2 s busy time-out.
  explicit ProviderSQLiteConnection(const std::string& path);
  // Closes.
  ~ProviderSQLiteConnection();
  ProviderSQLiteConnection(const ProviderSQLiteConnection&) = delete;
  ProviderSQLiteConnection& operator=(const ProviderSQLiteConnection&) = delete;

  // Runs SQL text without parameters, possibly several statements, rows discarded, not cached.
  // For pragmas, schema and transaction control.
  void exec(std::string_view sql);

  // Runs one statement: prepared once per distinct text and cached for the connection's life;
  // `arguments` bound to parameters 1, 2, ... (parameters not given are NULL; more arguments than
  // parameters fail with SQLite's range error 25); rows discarded. Whatever happens the statement
  // is reset and its bindings cleared, so no read stays open between calls.
  void run(const std::string& sql, std::span<const SQLiteValue> arguments = {});
  void run(const std::string& sql, std::initializer_list<SQLiteValue> arguments) {
    run(sql, std::span<const SQLiteValue>(arguments.begin(), arguments.size()));
  }
  // As run, handing every row to `onRow` in SQLite's order. An exception from `onRow` stops the
  // query and passes through unchanged.
  void query(const std::string& sql, std::span<const SQLiteValue> arguments,
             const std::function<void(const ProviderSQLRow&)>& onRow);
  void query(const std::string& sql, std::initializer_list<SQLiteValue> arguments,
             const std::function<void(const ProviderSQLRow&)>& onRow) {
    query(sql, std::span<const SQLiteValue>(arguments.begin(), arguments.size()), onRow);
  }

  // The value under `key`; absent when there is no row or its value is NULL.
  std::optional<std::string> meta(ProviderStoreSchema::MetaKey key);
  // The value under `key` read as a signed decimal; absent when missing or not a decimal.
  std::optional<std::int64_t> metaInteger(ProviderStoreSchema::MetaKey key);
  // Upserts a present value; deletes the row for an absent one.
  void setMeta(ProviderStoreSchema::MetaKey key, const std::optional<std::string>& value);

  // Runs each pragma alone, in order, outside any transaction (they stay in effect even when what
  // follows fails); then, in one transaction, the create statements, and on a store without
  // "schema_version" seeds it with "1" and "fp_seq" and "fp_floor" with `initialFPSequence`.
  // Throws schemaMismatch (the stored number, or -1 for text that is not a decimal integer with an
  // optional sign) for any other stored version; the creates of this call are then rolled back.
  void prepareSchema(std::span<const std::string_view> pragmas, std::int64_t initialFPSequence);

  // Runs `body` in a transaction and returns its result. At depth 0 "BEGIN IMMEDIATE" ... "COMMIT",
  // so a competing writer shows up (busy, after the time-out) before the body runs; nested, the
  // savepoint "sp<depth>" (sp1 inside the outermost, sp2 inside that). A body that throws undoes
  // only its own level and its exception passes through unchanged; a failed COMMIT or RELEASE
  // undoes the level and throws. The depth on exit always equals the depth on entry.
  template <class Body>
  std::invoke_result_t<Body&> transaction(Body&& body);

  // Open transactions and savepoints; 0 between transactions.
  int transactionDepth() const { return transactionDepth_; }

  // Finalises every cached statement and closes the handle; safe to call again.
  void close();
  bool isOpen() const { return connection_.has_value(); }

  // Rows changed by the most recent statement; 0 when closed.
  std::int64_t changes() const;

 private:
  SQLiteStatement& prepared(const std::string& sql);
  void stepAll(const std::string& sql, std::span<const SQLiteValue> arguments,
               const std::function<void(const ProviderSQLRow&)>* onRow);
  void open(int depth);
  void finish(int depth);
  void undo(int depth) noexcept;

  std::optional<SQLiteConnection> connection_;
  std::unordered_map<std::string, SQLiteStatement> statements_;
  int transactionDepth_ = 0;
};

template <class Body>
std::invoke_result_t<Body&> ProviderSQLiteConnection::transaction(Body&& body) {
  using Result = std::invoke_result_t<Body&>;
  const int depth = transactionDepth_;
  open(depth);
  transactionDepth_ = depth + 1;
  if constexpr (std::is_void_v<Result>) {
    try {
      body();
    } catch (...) {
      transactionDepth_ = depth;
      undo(depth);
      throw;
    }
    transactionDepth_ = depth;
    finish(depth);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(body());
    } catch (...) {
      transactionDepth_ = depth;
      undo(depth);
      throw;
    }
    transactionDepth_ = depth;
    finish(depth);
    return std::move(*result);
  }
}

}  // namespace kestrova
