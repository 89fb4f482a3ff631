#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "phone/connectivity/V3RoutePreferenceRecord.h"
#include "platform/defaults/UserDefaults.h"

namespace kestrova {

// Remembers, for a short while, the route by which the client last reached its computer, in
// memory and in one small JSON file that other processes of the app group (or a later launch) start
// from. A record stops counting once it is `lifetime` seconds old, when it is dated in the future,
// or when both it and the caller name a network path signature and the two differ; such a record
// is erased (in memory and on disk) by the lookup that finds it.
//
// The file is read at most once per instance, on the first current(); remember() and forget() mark
// it read without reading it. From then on the instance trusts its memory, whatever another process
// writes. A read-only instance never creates, changes or deletes the file. Nothing here fails towards
// the caller: an unreadable or undecodable file is no record (and stays on disk), and a failed
// write leaves the change in memory.
//
// File: one compact JSON object, keys sorted, "pathSignature" left out when there is none:
//   {"kind":"lan"|"public"|"relay","pathSignature":"up|en0","succeededAt":"2026-03-01T08:15:30Z","url":"<absolute URL>"}
// Dates carry whole seconds, so a record read back has its time truncated to the second; a date in
// any other form (fractions included) or an unknown kind makes the whole file unreadable.
class PersistentEndpointPreference {
 public:
  static constexpr std::string_view fileName = "route-preference.json";
  static constexpr double defaultLifetime = 600;  // seconds

  // No file: the preference lives in memory only. Reads nothing yet.
  explicit PersistentEndpointPreference(std::optional<std::filesystem::path> file = std::nullopt,
                                        double lifetime = defaultLifetime, bool readOnly = false);

  // The preference of "route-preference.json" at the top of the app group's container, lifetime
  // 600 s; in memory only when the group's name cannot name a folder.
  static std::shared_ptr<PersistentEndpointPreference> appGroup(
      std::string_view appGroupIdentifier, bool readOnly,
      const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  // The record when 0 <= now - succeededAt < lifetime and the signatures match (either absent, or
  // equal); otherwise erases it and gives nothing.
  std::optional<V3RoutePreferenceRecord> current(Date now, const std::optional<std::string>& pathSignature);
  // Keeps {kind, url, now, pathSignature}; writes the file only when the record differs from the one
  // in memory.
  void remember(V3RouteKind kind, const std::string& url, Date now, const std::optional<std::string>& pathSignature);
  // Erases the record, in memory and (unless read-only) on disk.
  void forget();

  const std::optional<std::filesystem::path>& fileURL() const { return file_; }
  double lifetime() const { return lifetime_; }
  bool readOnly() const { return readOnly_; }

 private:
  const std::optional<V3RoutePreferenceRecord>& loadLocked();
  void clearLocked();

  const std::optional<std::filesystem::path> file_;
  const double lifetime_;
  const bool readOnly_;
  std::mutex lock_;  // guards cached_, loaded_ and every file access
  std::optional<V3RoutePreferenceRecord> cached_;
  bool loaded_ = false;
};

}  // namespace kestrova
