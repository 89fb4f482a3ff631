#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The agent's build as the LAN status document reports it ("agent"). Fixed for the life of the
// process; absent values are left out.
struct LanAPIAgentBuildPayload {
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::optional<std::string> gitCommit;

  // A build value as it may be reported: trimmed of white space and line ends; nothing when that
  // leaves it empty or when it is an unexpanded build-setting reference (begins with "$(").
  static std::optional<std::string> acceptedValue(std::optional<std::string_view> raw);

  // Each value passed through acceptedValue.
  static LanAPIAgentBuildPayload fromValues(std::optional<std::string_view> version,
                                            std::optional<std::string_view> build,
                                            std::optional<std::string_view> gitCommit);

  friend bool operator==(const LanAPIAgentBuildPayload&, const LanAPIAgentBuildPayload&) = default;
};

JsonValue encodeJson(const LanAPIAgentBuildPayload& payload, const JsonFormat& format);
LanAPIAgentBuildPayload decodeJson(const JsonReader& reader, JsonTag<LanAPIAgentBuildPayload>);

}  // namespace kestrova
