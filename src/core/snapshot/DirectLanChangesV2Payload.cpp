/*
 * Carries the whole change-feed body to and from JSON. The roots and updated items are lists of
 * structs with their own encodeJson and decodeJson, so a change to an entry's keys is made there
 * and not here. Values pass through as they are: neither direction compares mode, since,
 * currentSequence or the reset flags with one another.
 */
#include "core/snapshot/DirectLanChangesV2Payload.h"

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

JsonValue encodeJson(const DirectLanChangesV2Payload& payload, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("apiVersion", payload.apiVersion)
      .add("schemaVersion", payload.schemaVersion)
      .add("mode", payload.mode)
      .add("journalBacked", payload.journalBacked)
      .add("since", payload.since)
      .add("currentSequence", payload.currentSequence)
      .add("resetRequired", payload.resetRequired)
      .add("generatedAt", payload.generatedAt)
      .add("roots", payload.roots)
      .add("updatedItems", payload.updatedItems)
      .add("deletedItemIDs", payload.deletedItemIDs)
      .addIfPresent("anchor", payload.anchor)
      .addIfPresent("journalEpoch", payload.journalEpoch)
      .addIfPresent("reset", payload.reset)
      .build();
}

// Any apiVersion, schemaVersion or mode of the right type is accepted, so a reader that supports
// only some of them has to check after decoding.
DirectLanChangesV2Payload decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesV2Payload>) {
  DirectLanChangesV2Payload payload;
  payload.apiVersion = reader.decode<std::string>("apiVersion");
  payload.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  payload.mode = reader.decode<std::string>("mode");
  payload.journalBacked = reader.decode<bool>("journalBacked");
  payload.since = reader.decode<std::int64_t>("since");
  payload.currentSequence = reader.decode<std::int64_t>("currentSequence");
  payload.resetRequired = reader.decode<bool>("resetRequired");
  payload.generatedAt = reader.decode<Date>("generatedAt");
  payload.roots = reader.decode<std::vector<DirectLanChangesV2RootPayload>>("roots");
  payload.updatedItems = reader.decode<std::vector<DirectLanChangesV2ItemPayload>>("updatedItems");
  // Required like the other two lists: a body without deletions still needs the key, with an empty
  // array.
  payload.deletedItemIDs = reader.decode<std::vector<std::string>>("deletedItemIDs");
  payload.anchor = reader.decodeIfPresent<std::string>("anchor");
  payload.journalEpoch = reader.decodeIfPresent<std::string>("journalEpoch");
  // Kept apart from resetRequired: when the key is missing this stays absent, which differs from
  // false.
  payload.reset = reader.decodeIfPresent<bool>("reset");
  return payload;
}

}  // namespace kestrova
