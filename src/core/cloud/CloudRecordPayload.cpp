/*
 * Looks up the fields of a record payload, converts payloads to and from JSON and lists their
 * names for comparison. The fields sit in a map ordered by name, so equal payloads are written
 * with their fields in the same order, whatever order they were read in.
 */
#include "core/cloud/CloudRecordPayload.h"

#include <algorithm>

namespace kestrova {

CloudRecordPayload::CloudRecordPayload(CloudKitSchema::RecordType recordType_, std::string recordName_, Fields fields_)
    : recordType(recordType_), recordName(std::move(recordName_)), fields(std::move(fields_)) {}

// The pointer leads into this payload's map, so it holds only while the payload and that entry
// exist; null means there is no such field. The map's transparent comparison lets the lookup work
// without building a std::string.
const CloudRecordFieldValue* CloudRecordPayload::field(std::string_view name) const {
  const auto found = fields.find(name);
  return found == fields.end() ? nullptr : &found->second;
}

JsonValue encodeJson(const CloudRecordPayload& payload, const JsonFormat& format) {
  JsonValue::Object fields;
  fields.reserve(payload.fields.size());
  for (const auto& [name, value] : payload.fields) fields.push_back(JsonMember{name, encodeJson(value, format)});
  return JsonObjectBuilder(format)
      .add("recordType", payload.recordType)
      .add("recordName", payload.recordName)
      .add("fields", JsonValue::object(std::move(fields)))
      .build();
}

CloudRecordPayload decodeJson(const JsonReader& reader, JsonTag<CloudRecordPayload>) {
  const auto recordType = reader.decode<CloudKitSchema::RecordType>("recordType");
  std::string recordName = reader.decode<std::string>("recordName");
  CloudRecordPayload::Fields fields;
  for (const auto& [name, value] : reader["fields"].members()) {
    // Should a name come twice, the later value wins.
    fields.insert_or_assign(std::string(name), value.get<CloudRecordFieldValue>());
  }
  return CloudRecordPayload(recordType, std::move(recordName), std::move(fields));
}

// Duplicates are kept: two payloads named A give A, A, so a comparison also notices a differing
// count.
std::vector<std::string> sortedRecordNames(const std::vector<CloudRecordPayload>& payloads) {
  std::vector<std::string> names;
  names.reserve(payloads.size());
  for (const auto& payload : payloads) names.push_back(payload.recordName);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrova
