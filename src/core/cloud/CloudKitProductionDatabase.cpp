/*
 * Saves, replaces and reads payloads in one zone of a record database. Public operations first
 * pass through ensureZoneExists, directly or by way of save, and then convert between payloads and
 * records with the adapter. The only state that changes after construction is the zone flag, which
 * has its own mutex; the calls to the store run without that lock. Reads turn a failure of a
 * single record into a failure of the whole call, so callers don't get a partial result.
 */
#include "core/cloud/CloudKitProductionDatabase.h"

#include <algorithm>
#include <map>
#include <set>

namespace kestrova {

CloudKitProductionDatabase::CloudKitProductionDatabase(CloudRecordDatabase& database, CloudKitRuntimeAdapter adapter)
    : database_(database), adapter_(std::move(adapter)) {}

void CloudKitProductionDatabase::ensureZoneExists(const std::stop_token& stop) {
  {
    // This lock covers just the read of the flag and is released at the end of the block. Holding
    // it further would deadlock at the second lock below, since std::mutex is not recursive.
    std::lock_guard lock(zoneStateMutex_);
    if (zoneEnsured_) return;
  }
  // The lock is not held while the store is asked, so two first calls may both check the zone.
  const std::string& zone = adapter_.zoneID().zoneName;
  if (zone != CloudRecordDatabase::defaultZoneName) {
    try {
      database_.fetchZone(zone, stop);
    } catch (const CloudRecordStoreError& error) {
      // Only a missing zone leads to creation. Any other error leaves the flag false.
      if (error.code() != CloudRecordStoreError::Code::zoneNotFound) throw;
      database_.saveZone(zone, stop);
    }
  }
  // Reached only when the zone was found, created or is the default one. Two racing callers may
  // both get here, which is harmless because both store true.
  std::lock_guard lock(zoneStateMutex_);
  zoneEnsured_ = true;
}

std::vector<CloudRecordPayload> CloudKitProductionDatabase::save(const std::vector<CloudRecordPayload>& payloads,
                                                                 std::stop_token stop) {
  ensureZoneExists(stop);
  std::vector<CloudRecord> records;
  records.reserve(payloads.size());
  // A separate loop, so that a conversion that throws does so before modifyRecords is called.
  for (const auto& payload : payloads) records.push_back(adapter_.record(payload));
  database_.modifyRecords(records, stop);
  return payloads;
}

std::vector<CloudRecordPayload> CloudKitProductionDatabase::saveReplacingSnapshot(
    const std::vector<CloudRecordPayload>& payloads, std::stop_token stop) {
  // Must come before the listing and deletion below; it also makes sure of the zone, so this
  // method doesn't do so itself.
  save(payloads, stop);
  std::set<std::string, std::less<>> kept;
  for (const auto& payload : payloads) kept.insert(payload.recordName);
  const std::string& zone = adapter_.zoneID().zoneName;
  std::vector<std::string> stale;
  // Adding a type to this list makes its unnamed records subject to deletion. With payloads A and
  // B and a zone holding items A, B and C, only C is collected.
  for (const auto type : {CloudKitSchema::RecordType::root, CloudKitSchema::RecordType::item,
                          CloudKitSchema::RecordType::blob}) {
    for (auto& name : database_.recordNames(zone, std::string(rawValue(type)), stop)) {
      if (!kept.contains(name)) stale.push_back(std::move(name));
    }
  }
  if (!stale.empty()) database_.deleteRecords(zone, stale, stop);
  return payloads;
}

std::vector<CloudRecordPayload> CloudKitProductionDatabase::fetch(const std::vector<std::string>& recordNames,
                                                                  std::stop_token stop) {
  ensureZoneExists(stop);
  const auto fetched = database_.fetchRecords(adapter_.zoneID().zoneName, recordNames, stop);
  // Holds pointers into fetched, which must therefore stay alive and unchanged until the payloads
  // are built.
  std::map<std::string, const CloudRecord*, std::less<>> recordsByName;
  for (const auto& result : fetched) {
    if (const auto* error = std::get_if<CloudRecordStoreError>(&result.result)) throw *error;
    recordsByName.insert_or_assign(result.name, &std::get<CloudRecord>(result.result));
  }
  std::vector<CloudRecordPayload> payloads;
  payloads.reserve(recordNames.size());
  for (const auto& name : recordNames) {
    const auto found = recordsByName.find(name);
    // A name for which the store returned no result at all is left out, so the answer can be
    // shorter than the list of names.
    if (found != recordsByName.end()) payloads.push_back(adapter_.payload(*found->second));
  }
  return payloads;
}

CloudKitProductionDatabase::QueryPage CloudKitProductionDatabase::queryRecordsPage(
    CloudKitSchema::RecordType recordType, const std::optional<CloudQueryCursor>& cursor,
    const std::stop_token& stop) {
  auto page = database_.queryRecords(adapter_.zoneID().zoneName, std::string(rawValue(recordType)), cursor, stop);
  QueryPage out;
  out.records.reserve(page.records.size());
  for (auto& result : page.records) {
    // One failed record discards the page, including records already moved into out.
    if (auto* error = std::get_if<CloudRecordStoreError>(&result)) throw std::move(*error);
    out.records.push_back(std::move(std::get<CloudRecord>(result)));
  }
  out.next = std::move(page.next);
  return out;
}

std::vector<CloudRecordPayload> CloudKitProductionDatabase::fetch(
    const std::vector<CloudKitSchema::RecordType>& recordTypes, std::stop_token stop) {
  ensureZoneExists(stop);
  std::vector<CloudKitSchema::RecordType> distinctTypes;
  for (const auto type : recordTypes) {
    // A linear search keeps the first-seen order. Without it, a type given twice would be queried
    // twice and its records returned twice.
    if (std::find(distinctTypes.begin(), distinctTypes.end(), type) == distinctTypes.end()) {
      distinctTypes.push_back(type);
    }
  }
  std::vector<CloudRecord> records;
  for (const auto type : distinctTypes) {
    std::optional<CloudQueryCursor> cursor;
    // The first request goes out with an empty cursor, so the test comes last. An empty page that
    // carries a cursor still leads to the next page.
    do {
      auto page = queryRecordsPage(type, cursor, stop);
      std::move(page.records.begin(), page.records.end(), std::back_inserter(records));
      cursor = std::move(page.next);
    } while (cursor);
  }
  // std::string compares bytes, which for UTF-8 is code-point order.
  std::stable_sort(records.begin(), records.end(),
                   [](const CloudRecord& left, const CloudRecord& right) { return left.name < right.name; });
  std::vector<CloudRecordPayload> payloads;
  payloads.reserve(records.size());
  for (const auto& record : records) payloads.push_back(adapter_.payload(record));
  return payloads;
}

}  // namespace kestrova
