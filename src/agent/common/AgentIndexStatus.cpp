/*
 * Carries the folder index's status into JSON and back. Whether it runs, its root count and its
 * event stream flag are written every time; the rest depends on what the index could report.
 */
#include "agent/common/AgentIndexStatus.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

JsonValue encodeJson(const AgentIndexStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("running", status.running)
      .add("rootCount", status.rootCount)
      .add("eventStream", status.eventStream)
      .addIfPresent("state", status.state)
      .addIfPresent("itemCount", status.itemCount)
      .addIfPresent("listedFolderCount", status.listedFolderCount)
      .addIfPresent("lastError", status.lastError)
      .addIfPresent("watchLimit", status.watchLimit)
      .build();
}

AgentIndexStatus decodeJson(const JsonReader& reader, JsonTag<AgentIndexStatus>) {
  AgentIndexStatus status;
  status.running = reader.decode<bool>("running");
  status.rootCount = reader.decode<std::int64_t>("rootCount");
  status.eventStream = reader.decode<bool>("eventStream");
  // Kept as text and not checked against the known state names.
  status.state = reader.decodeIfPresent<std::string>("state");
  // An absent count stays empty, which keeps an index that could not be read apart from one that
  // holds 0 items.
  status.itemCount = reader.decodeIfPresent<std::int64_t>("itemCount");
  status.listedFolderCount = reader.decodeIfPresent<std::int64_t>("listedFolderCount");
  status.lastError = reader.decodeIfPresent<std::string>("lastError");
  status.watchLimit = reader.decodeIfPresent<std::string>("watchLimit");
  return status;
}

}  // namespace kestrova
