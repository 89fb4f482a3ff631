#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/index/IndexDatabase.h"

namespace kestrova {

// A small pool of read-only connections to the index database. Each read borrows one connection
// for one deferred read transaction, so it sees one consistent snapshot while the writer goes on
// committing (WAL). At most `maximum` reads run at once; further callers wait until a connection
// comes back. Connections open on demand, are reused most-recent-first and close with the pool.
//
// A body must not borrow a second connection: with every connection lent it would wait for ever.
class IndexReaderPool {
 public:
  using Opener = std::function<std::unique_ptr<IndexDatabase>(const std::string& path)>;

  // `maximum` below 1 counts as 1. `opener` opens one reader (the default: IndexDatabase on `path`,
  // read-only); tests pass one that fails or waits.
  IndexReaderPool(std::string path, int maximum, Opener opener = {});
  IndexReaderPool(const IndexReaderPool&) = delete;
  IndexReaderPool& operator=(const IndexReaderPool&) = delete;

  // Lends a connection to `body` inside a read transaction and returns its result or passes on its
  // error. A failed open, a failed BEGIN and the body's own error all reach the caller, and the
  // connection (when one was opened) is back in the pool before this returns or throws.
  template <class Body>
  auto withConnection(Body&& body) -> decltype(body(std::declval<IndexDatabase&>())) {
    IndexDatabase& connection = borrow();
    struct GiveBack {
      IndexReaderPool& pool;
      IndexDatabase& connection;
      ~GiveBack() { pool.giveBack(connection); }
    } giveBack{*this, connection};
    return connection.readTransaction([&]() { return body(connection); });
  }

  int maximum() const { return maximum_; }
  // Connections that exist, idle or lent; and those idle now.
  int openCount() const;
  int idleCount() const;
  // Callers waiting for a connection to come back or a slot to open; for checks.
  int waitingCount() const;

 private:
  IndexDatabase& borrow();
  void giveBack(IndexDatabase& connection);

  const std::string path_;
  const int maximum_;
  const Opener opener_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<IndexDatabase>> connections_;  // every open connection, owned
  std::vector<IndexDatabase*> idle_;                         // a stack: the last returned is lent first
  int open_ = 0;                                             // connections that exist or are being opened
  int waiting_ = 0;
};

}  // namespace kestrova
