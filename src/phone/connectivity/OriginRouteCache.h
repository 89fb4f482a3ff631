#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "phone/connectivity/OriginRouteRecord.h"
#include "platform/defaults/UserDefaults.h"

namespace kestrova {

// Remembers, per computer and network, the route that last worked, in memory and in one JSON file
// shared by every process of the app group. A relay route counts for 600 s, a LAN or public one for
// seven days; at most 48 entries are kept. The file is read once, on the first lookup, remember or
// forget; afterwards the object works on its table and, unless read-only, rewrites the whole file
// after each change (so another process's later writes are replaced, never merged). Nothing here
// fails towards the caller: an unreadable file is an empty table and a failed write keeps the
// change in memory.
//
// File: one compact JSON object, keys sorted, member name = entry key, value
//   {"kind": "lan"|"public"|"relay", "succeededAt": "2026-03-01T08:15:30Z", "url": "<absolute URL>"}
// Dates carry whole seconds; an empty table is "{}".
class OriginRouteCache {
 public:
  static constexpr std::string_view fileName = "origin-routes.json";
  static constexpr double directLifetime = 604800;  // seconds, lan and publicInternet
  static constexpr double relayLifetime = 600;      // seconds
  static constexpr std::size_t maximumNetworks = 48;
  // A repeat of the stored route within this many seconds writes nothing.
  static constexpr double rememberQuietPeriod = 60;

  // No file: the cache lives in memory only. Read-only: the file is read but never written.
  explicit OriginRouteCache(std::optional<std::filesystem::path> file = std::nullopt, bool readOnly = false);

  // The cache of "origin-routes.json" at the top of the app group's container; in memory only when
  // the group's name cannot name a folder.
  static std::shared_ptr<OriginRouteCache> appGroup(std::string_view appGroupIdentifier, bool readOnly,
                                                   const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  // "origin#identity"; the bare identity for no origin or an empty one (the first computer).
  static std::string key(std::string_view identity, const std::optional<std::string>& origin);

  // The entry when 0 <= now - succeededAt < its lifetime; an entry too old or dated in the future is
  // removed (and the file rewritten) and gives nothing.
  std::optional<OriginRouteRecord> route(const std::string& key, Date now);
  // Stores {kind, url, now} under the key, unless the same kind and URL are stored there less than
  // 60 s ago (a date in the future counts as less). Beyond 48 entries the one with the earliest
  // success goes (one per call).
  void remember(V3RouteKind kind, const std::string& url, const std::string& key, Date now);
  // Removes the entry under the key; writes only when there was one.
  void forget(const std::string& key);
  // Empties the table without reading the file, and writes "{}".
  void reset();

  const std::optional<std::filesystem::path>& file() const { return file_; }
  bool readOnly() const { return readOnly_; }

 private:
  void loadIfNeeded();
  void save() const;

  const std::optional<std::filesystem::path> file_;
  const bool readOnly_;
  std::mutex lock_;
  std::map<std::string, OriginRouteRecord> entries_;
  bool loaded_ = false;
};

}  // namespace kestrova
