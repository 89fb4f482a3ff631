/*
 * Keeps one route record in memory, backed by a JSON file that is decoded on the first lookup and
 * rewritten when a different record is remembered. The public operations take the lock and then
 * use the helpers ending in Locked, which expect it to be held already. A lookup loads, checks age
 * and path signature, and either returns the record or clears it. The loaded flag decides whether
 * the file may still be consulted, so each change to the memory also sets it.
 */
#include "phone/connectivity/PersistentEndpointPreference.h"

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

// Accepts a record whole or not at all: a missing field, a wrong type, an unknown kind, or a date
// or URL that does not parse gives nothing. Members with other names are ignored.
std::optional<V3RoutePreferenceRecord> decodeRecord(const std::string& text) {
  JsonValue document;
  try {
    document = JsonParser::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (document.type() != JsonValue::Type::object) return std::nullopt;
  const JsonValue* kind = document.find("kind");
  const JsonValue* url = document.find("url");
  const JsonValue* succeededAt = document.find("succeededAt");
  const JsonValue* pathSignature = document.find("pathSignature");
  if (kind == nullptr || url == nullptr || succeededAt == nullptr || kind->type() != JsonValue::Type::string ||
      url->type() != JsonValue::Type::string || succeededAt->type() != JsonValue::Type::string) {
    return std::nullopt;
  }
  V3RoutePreferenceRecord record;
  const auto routeKind = routeKindFromText(kind->asString());
  const auto date = dates::parseISO8601(succeededAt->asString());
  if (!routeKind || !date || !URLComponents::parse(url->asString())) return std::nullopt;
  record.kind = *routeKind;
  record.url = url->asString();
  record.succeededAt = *date;
  // An explicit null counts like an absent signature, while any other non-string value rejects the
  // record.
  if (pathSignature != nullptr && pathSignature->type() != JsonValue::Type::null) {
    if (pathSignature->type() != JsonValue::Type::string) return std::nullopt;
    record.pathSignature = pathSignature->asString();
  }
  return record;
}

// Members are set in alphabetical order, and the signature is left out rather than written as
// null, which decodeRecord would also accept.
std::string encodeRecord(const V3RoutePreferenceRecord& record) {
  JsonValue document = JsonValue::object();
  document.set("kind", JsonValue::string(std::string(textOf(record.kind))));
  if (record.pathSignature) document.set("pathSignature", JsonValue::string(*record.pathSignature));
  document.set("succeededAt", JsonValue::string(dates::iso8601(record.succeededAt)));
  document.set("url", JsonValue::string(record.url));
  return JsonWriter::write(document, kFileFormat);
}

}  // namespace

PersistentEndpointPreference::PersistentEndpointPreference(std::optional<std::filesystem::path> file, double lifetime,
                                                           bool readOnly)
    : file_(std::move(file)), lifetime_(lifetime), readOnly_(readOnly) {}

std::shared_ptr<PersistentEndpointPreference> PersistentEndpointPreference::appGroup(std::string_view appGroupIdentifier,
                                                                                     bool readOnly,
                                                                                     const UserDefaultsFolders& folders) {
  std::optional<std::filesystem::path> file;
  if (const auto container = folders.appGroupContainer(appGroupIdentifier)) file = *container / fileName;
  return std::make_shared<PersistentEndpointPreference>(std::move(file), defaultLifetime, readOnly);
}

std::optional<V3RoutePreferenceRecord> PersistentEndpointPreference::current(
    Date now, const std::optional<std::string>& pathSignature) {
  std::lock_guard guard(lock_);
  const auto& record = loadLocked();
  if (!record) return std::nullopt;
  // The age is in seconds with fractions. With a lifetime of 600, a record aged 599.9 still counts
  // and one aged exactly 600 does not; a negative age means it is dated after `now`.
  const double age = std::chrono::duration<double>(now - record->succeededAt).count();
  const bool samePath = !record->pathSignature || !pathSignature || *record->pathSignature == *pathSignature;
  // The return value is copied out while the lock is still held, so the caller never holds a
  // reference into cached_.
  if (age >= 0 && age < lifetime_ && samePath) return record;
  // `record` refers to cached_, which this call empties, so it must not be used afterwards.
  clearLocked();
  return std::nullopt;
}

void PersistentEndpointPreference::remember(V3RouteKind kind, const std::string& url, Date now,
                                            const std::optional<std::string>& pathSignature) {
  V3RoutePreferenceRecord record{kind, url, now, pathSignature};
  std::lock_guard guard(lock_);
  // Before anything is loaded cached_ is empty and equals no record, so the first remember() goes
  // on to the write without looking at the file.
  if (cached_ == record) return;
  cached_ = record;
  // Keeps a later current() from replacing this record with an older one from the file.
  loaded_ = true;
  if (readOnly_ || !file_) return;
  try {
    const std::string text = encodeRecord(record);
    std::error_code ignored;
    std::filesystem::create_directories(file_->parent_path(), ignored);
    AtomicFile::write(*file_, std::string_view(text));
  } catch (const std::exception&) {
    // The record stays in memory; the process goes on with what it remembered.
  }
}

void PersistentEndpointPreference::forget() {
  std::lock_guard guard(lock_);
  clearLocked();
}

// Call with lock_ held. The reference returned is to cached_ itself and is valid to read only
// under that same lock.
const std::optional<V3RoutePreferenceRecord>& PersistentEndpointPreference::loadLocked() {
  if (loaded_) return cached_;
  // Set first: a file that cannot be read now is not tried again.
  loaded_ = true;
  if (!file_) return cached_;
  std::optional<std::string> text;
  try {
    text = WholeFile::readIfExists(*file_);
  } catch (const std::exception&) {
    return cached_;
  }
  // A missing file leaves cached_ empty, and text that cannot be decoded sets it to nothing.
  if (text) cached_ = decodeRecord(*text);
  return cached_;
}

void PersistentEndpointPreference::clearLocked() {
  cached_.reset();
  // A read-only instance leaves the file in place; without this flag the next lookup could read
  // the erased record back.
  loaded_ = true;
  if (readOnly_ || !file_) return;
  // The error code overload reports failure instead of throwing, and a file that is already gone
  // is not an error.
  std::error_code ignored;
  std::filesystem::remove(*file_, ignored);
}

}  // namespace kestrova
