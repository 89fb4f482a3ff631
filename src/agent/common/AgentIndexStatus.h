#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonFormat.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"

namespace kestrova {

// The folder index as status.json reports it (key "index"): whether it runs, over how many roots,
// and what the index itself says of its progress. `state` is the V3 index state text ("crawling",
// "ready", "rebuilding"); the counts are absent when the index could not be read this tick.
struct AgentIndexStatus {
  bool running = false;
  std::int64_t rootCount = 0;
  bool eventStream = false;  // the index's own file-event stream runs
  std::optional<std::string> state;
  std::optional<std::int64_t> itemCount;
  std::optional<std::int64_t> listedFolderCount;
  // The last failure to open the index, or of its work (until a crawl has it in line with the disk
  // again), or the damage it is being rebuilt for.
  std::optional<std::string> lastError;
  // Why changes in some folders reach the index by its verification crawls only: the system's
  // inotify watch limit, with the watches every stream of the agent needs.
  std::optional<std::string> watchLimit;

  friend bool operator==(const AgentIndexStatus&, const AgentIndexStatus&) = default;
};

JsonValue encodeJson(const AgentIndexStatus& status, const JsonFormat& format);
AgentIndexStatus decodeJson(const JsonReader& reader, JsonTag<AgentIndexStatus>);

}  // namespace kestrova
