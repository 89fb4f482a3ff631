/*
 * Remembers the route that last succeeded under each key and keeps the table in one JSON file. The
 * public calls on the table take the lock, work on the entries in memory and write the whole table
 * back after a change. The file is read at most once, on first use, so later changes to it from
 * elsewhere are not noticed. loadIfNeeded() and save() do not lock, so their caller must already
 * hold the lock.
 */
#include "phone/connectivity/OriginRouteCache.h"

#include <chrono>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"
#include "platform/net/URLComponents.h"

namespace kestrova {
namespace {

// As the platform's encoder writes it by default: "/" escaped, which every reader accepts.
const JsonFormat kFileFormat{JsonDateStyle::iso8601, false, true, true, false};

// Negative when `since` lies after `now`, for instance after the clock was set back; route() uses
// the sign to refuse such a record.
double ageInSeconds(Date since, Date now) { return std::chrono::duration<double>(now - since).count(); }

double lifetimeOf(V3RouteKind kind) {
  return kind == V3RouteKind::relay ? OriginRouteCache::relayLifetime : OriginRouteCache::directLifetime;
}

// Every record whole or nothing: one bad record makes the file unreadable.
std::optional<std::map<std::string, OriginRouteRecord>> decodeTable(const std::string& text) {
  JsonValue document;
  try {
    document = JsonParser::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (document.type() != JsonValue::Type::object) return std::nullopt;
  std::map<std::string, OriginRouteRecord> table;
  for (const auto& [key, value] : document.asObject()) {
    const JsonValue* kind = value.find("kind");
    const JsonValue* url = value.find("url");
    const JsonValue* succeededAt = value.find("succeededAt");
    // The null tests must come before the type tests, which read through the same pointers.
    if (kind == nullptr || url == nullptr || succeededAt == nullptr || kind->type() != JsonValue::Type::string ||
        url->type() != JsonValue::Type::string || succeededAt->type() != JsonValue::Type::string) {
      return std::nullopt;
    }
    const auto routeKind = routeKindFromText(kind->asString());
    const auto date = dates::parseISO8601(succeededAt->asString());
    // The URL is parsed just to check it; the text itself is stored, so saving writes it back
    // unchanged.
    if (!routeKind || !date || !URLComponents::parse(url->asString())) return std::nullopt;
    table[key] = OriginRouteRecord{*routeKind, url->asString(), *date};
  }
  return table;
}

std::string encodeTable(const std::map<std::string, OriginRouteRecord>& table) {
  JsonValue::Object members;
  for (const auto& [key, record] : table) {
    JsonValue entry = JsonValue::object();
    entry.set("kind", JsonValue::string(std::string(textOf(record.kind))));
    // Must stay ISO 8601 text: decodeTable() rejects the whole file when a date is not a string it
    // can parse.
    entry.set("succeededAt", JsonValue::string(dates::iso8601(record.succeededAt)));
    entry.set("url", JsonValue::string(record.url));
    members.push_back({key, std::move(entry)});
  }
  return JsonWriter::write(JsonValue::object(std::move(members)), kFileFormat);
}

}  // namespace

OriginRouteCache::OriginRouteCache(std::optional<std::filesystem::path> file, bool readOnly)
    : file_(std::move(file)), readOnly_(readOnly) {}

std::shared_ptr<OriginRouteCache> OriginRouteCache::appGroup(std::string_view appGroupIdentifier, bool readOnly,
                                                             const UserDefaultsFolders& folders) {
  std::optional<std::filesystem::path> file;
  // Without a container the path stays empty, and the cache then works in memory alone.
  if (const auto container = folders.appGroupContainer(appGroupIdentifier)) file = *container / fileName;
  return std::make_shared<OriginRouteCache>(std::move(file), readOnly);
}

std::string OriginRouteCache::key(std::string_view identity, const std::optional<std::string>& origin) {
  // An empty origin counts as none. Identity "net" with origin "a" gives "a#net", and without one
  // just "net", so two origins on the same network keep separate routes.
  if (!origin || origin->empty()) return std::string(identity);
  return *origin + "#" + std::string(identity);
}

std::optional<OriginRouteRecord> OriginRouteCache::route(const std::string& key, Date now) {
  std::lock_guard guard(lock_);
  loadIfNeeded();
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const double age = ageInSeconds(found->second.succeededAt, now);
  // The lifetime itself is already too old: a record is good from age 0 up to, but not including,
  // its limit. Anything else is dropped and the table saved, so a mere lookup can write the file.
  if (age >= 0 && age < lifetimeOf(found->second.kind)) return found->second;
  entries_.erase(found);
  save();
  return std::nullopt;
}

void OriginRouteCache::remember(V3RouteKind kind, const std::string& url, const std::string& key, Date now) {
  std::lock_guard guard(lock_);
  loadIfNeeded();
  // Repeating the same route within the quiet period skips the write and keeps the old time, so
  // its lifetime still counts from the earlier success. A new kind or URL is stored at once.
  if (const auto found = entries_.find(key); found != entries_.end() && found->second.kind == kind &&
                                              found->second.url == url &&
                                              ageInSeconds(found->second.succeededAt, now) < rememberQuietPeriod) {
    return;
  }
  entries_[key] = OriginRouteRecord{kind, url, now};
  // A call adds at most one entry, so dropping one is enough for a table that was within the limit
  // before. Among equal times the first key in map order goes.
  if (entries_.size() > maximumNetworks) {
    auto oldest = entries_.begin();
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->second.succeededAt < oldest->second.succeededAt) oldest = entry;
    }
    entries_.erase(oldest);
  }
  save();
}

void OriginRouteCache::forget(const std::string& key) {
  std::lock_guard guard(lock_);
  loadIfNeeded();
  if (entries_.erase(key) != 0) save();
}

void OriginRouteCache::reset() {
  std::lock_guard guard(lock_);
  entries_.clear();
  // Counts the file as read, so that the next call does not load the old entries back, even when
  // save() writes nothing.
  loaded_ = true;
  save();
}

void OriginRouteCache::loadIfNeeded() {
  if (loaded_) return;
  // Set first: a file that cannot be read now is not tried again.
  loaded_ = true;
  if (!file_) return;
  std::optional<std::string> text;
  try {
    text = WholeFile::readIfExists(*file_);
  } catch (const std::exception&) {
    return;
  }
  if (!text) return;
  // If decoding fails the table stays empty, and the next save replaces the file's content.
  if (auto table = decodeTable(*text)) entries_ = std::move(*table);
}

void OriginRouteCache::save() const {
  if (readOnly_ || !file_) return;
  try {
    const std::string text = encodeTable(entries_);
    std::error_code ignored;
    // A failure here is passed over because the write is still tried, and an exception from it
    // ends in the catch below.
    std::filesystem::create_directories(file_->parent_path(), ignored);
    AtomicFile::write(*file_, std::string_view(text));
  } catch (const std::exception&) {
    // The change stays in memory; the next successful write carries it.
  }
}

}  // namespace kestrova
