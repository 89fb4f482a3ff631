/*
 * Turns the tray's overview answer and its folder entries into JSON and back. The overview hands
 * its roots to the builder and the reader as one list, so the entry functions serve the elements.
 * Encoder and decoder spell the same keys separately, so a key changed in one must change in the
 * other.
 */
#include "agent/pairing/AgentLocalOverviewPayload.h"

namespace kestrova {

JsonValue encodeJson(const AgentLocalRootPayload& root, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("path", root.path)
      .add("displayName", root.displayName)
      .addIfPresent("itemCount", root.itemCount)
      .add("accessActive", root.accessActive)
      .addIfPresent("error", root.error)
      .build();
}

// A missing "itemCount" stays empty and does not become 0, which would claim an empty folder. The
// unnamed tag argument exists to pick the overload, as C++ cannot overload on the return type
// alone.
AgentLocalRootPayload decodeJson(const JsonReader& reader, JsonTag<AgentLocalRootPayload>) {
  AgentLocalRootPayload root;
  root.path = reader.decode<std::string>("path");
  root.displayName = reader.decode<std::string>("displayName");
  root.itemCount = reader.decodeIfPresent<std::int64_t>("itemCount");
  root.accessActive = reader.decode<bool>("accessActive");
  root.error = reader.decodeIfPresent<std::string>("error");
  return root;
}

JsonValue encodeJson(const AgentLocalOverviewPayload& overview, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("schemaVersion", overview.schemaVersion)
      .add("roots", overview.roots)
      .addIfPresent("snapshotGeneratedAt", overview.snapshotGeneratedAt)
      .addIfPresent("httpPort", overview.httpPort)
      .addIfPresent("httpsPort", overview.httpsPort)
      .addIfPresent("indexError", overview.indexError)
      .build();
}

AgentLocalOverviewPayload decodeJson(const JsonReader& reader, JsonTag<AgentLocalOverviewPayload>) {
  AgentLocalOverviewPayload overview;
  // Replaces the default of 1 with the number read, whatever it is; a caller that cares about
  // versions has to compare it.
  overview.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  overview.roots = reader.decode<std::vector<AgentLocalRootPayload>>("roots");
  overview.snapshotGeneratedAt = reader.decodeIfPresent<Date>("snapshotGeneratedAt");
  overview.httpPort = reader.decodeIfPresent<std::int64_t>("httpPort");
  overview.httpsPort = reader.decodeIfPresent<std::int64_t>("httpsPort");
  overview.indexError = reader.decodeIfPresent<std::string>("indexError");
  return overview;
}

}  // namespace kestrova
