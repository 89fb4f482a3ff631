#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cloud/CloudRecord.h"
#include "platform/cloud/CloudRecordStoreError.h"

namespace kestrova {

// Where a type query stopped: the next page starts after `afterName` within `zone` and `type`.
// Only the store that made a cursor reads it.
struct CloudQueryCursor {
  std::string zone;
  std::string type;
  std::string afterName;

  friend bool operator==(const CloudQueryCursor&, const CloudQueryCursor&) = default;
};

// A record, or the error that kept it from loading.
using CloudRecordResult = std::variant<CloudRecord, CloudRecordStoreError>;

// One result of a fetch by names, for the name asked.
struct CloudFetchedRecord {
  std::string name;
  CloudRecordResult result;
};

struct CloudQueryPage {
  std::vector<CloudRecordResult> records;  // in record-name order
  std::optional<CloudQueryCursor> next;    // absent after the last page
};

// A record database that keeps records in named zones. Every call blocks its caller until it is
// done and throws CloudRecordStoreError when the call as a whole fails. A stop requested on `stop`
// ends a call that is waiting on its store as soon as the store allows, with
// operationCancelled; nothing of a cancelled modify is kept. Implementations are safe to call from
// several threads; calls on one object may be serialised.
class CloudRecordDatabase {
 public:
  // The zone every database has without creating it: it always exists.
  static constexpr std::string_view defaultZoneName = "_defaultZone";

  virtual ~CloudRecordDatabase() = default;

  // Succeeds when the zone exists; throws zoneNotFound when it does not.
  virtual void fetchZone(const std::string& zone, std::stop_token stop) = 0;
  // Creates the zone; an existing zone is no error.
  virtual void saveZone(const std::string& zone, std::stop_token stop) = 0;
  // Saves every record (each in its own zone) with the changed-keys rule of CloudRecord, all in one
  // transaction: either every record is saved or none is. An empty list is a valid call. Records
  // whose zone does not exist fail the call with zoneNotFound.
  virtual void modifyRecords(const std::vector<CloudRecord>& records, std::stop_token stop) = 0;
  // One result per name, in the order asked (a name asked twice gets two results); a name without
  // a record gets unknownItem.
  virtual std::vector<CloudFetchedRecord> fetchRecords(const std::string& zone, const std::vector<std::string>& names,
                                                       std::stop_token stop) = 0;
  // One page of the records of `type` in `zone`, ordered by record name. With a cursor the query
  // continues where that cursor's page ended (its own zone and type are used).
  virtual CloudQueryPage queryRecords(const std::string& zone, const std::string& type,
                                      const std::optional<CloudQueryCursor>& cursor, std::stop_token stop) = 0;
  // The names of every record of `type` in `zone`, ordered by name. Reads no fields, so it stays
  // cheap where records carry large assets.
  virtual std::vector<std::string> recordNames(const std::string& zone, const std::string& type,
                                               std::stop_token stop) = 0;
  // Removes the named records and their fields, all in one transaction: either every one is removed
  // or none is. A name without a record is passed over; an empty list is a valid call.
  virtual void deleteRecords(const std::string& zone, const std::vector<std::string>& names,
                             std::stop_token stop) = 0;
};

}  // namespace kestrova
