#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/cloud/CloudKitSchema.h"
#include "core/cloud/CloudRecordFieldValue.h"

namespace kestrova {

// One cloud record as plain data: its type, its name within the zone and its fields.
//
// JSON: {"recordType": "Device", "recordName": "Device:D1", "fields": {"deviceID": {"string": {"_0":
// "D1"}}, ...}}. Decoding needs all three members, ignores others and takes the name as written
// (an empty one too, for a device record file that is read without regard to its name).
struct CloudRecordPayload {
  using Fields = std::map<std::string, CloudRecordFieldValue, std::less<>>;

  CloudKitSchema::RecordType recordType;
  std::string recordName;  // not empty when built by this system
  Fields fields;

  CloudRecordPayload(CloudKitSchema::RecordType recordType, std::string recordName, Fields fields);

  const CloudRecordFieldValue* field(std::string_view name) const;

  friend bool operator==(const CloudRecordPayload&, const CloudRecordPayload&) = default;
};

// The payloads' record names in byte order, for comparing what was saved or fetched with what was
// asked for.
std::vector<std::string> sortedRecordNames(const std::vector<CloudRecordPayload>& payloads);

JsonValue encodeJson(const CloudRecordPayload& payload, const JsonFormat& format);
CloudRecordPayload decodeJson(const JsonReader& reader, JsonTag<CloudRecordPayload>);

}  // namespace kestrova
