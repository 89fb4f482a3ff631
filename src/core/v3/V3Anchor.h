#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// A position in the agent's change journal: an epoch and a sequence number. Text and JSON form:
// "<epoch>:<seq>" as one string, the sequence in shortest decimal.
struct V3Anchor {
  std::string epoch;
  std::int64_t seq;

  // Precondition: V3Epoch::isValid(epoch) and seq >= 0. Values from outside go through fromText.
  V3Anchor(std::string epoch, std::int64_t seq);

  // The anchor spelled by `text`, or nothing (see V3Epoch::parsePosition with ":").
  static std::optional<V3Anchor> fromText(std::string_view text);
  std::string description() const;

  friend bool operator==(const V3Anchor&, const V3Anchor&) = default;
};

JsonValue encodeJson(const V3Anchor& anchor, const JsonFormat& format);
// A non-string fails as a JsonError; a string that does not parse raises
// V3WireFormatError(malformedAnchor), which request decoding turns into anchorMalformed.
V3Anchor decodeJson(const JsonReader& reader, JsonTag<V3Anchor>);

}  // namespace kestrova

template <>
struct std::hash<kestrova::V3Anchor> {
  std::size_t operator()(const kestrova::V3Anchor& anchor) const noexcept {
    return std::hash<std::string>{}(anchor.epoch) * 31 + std::hash<std::int64_t>{}(anchor.seq);
  }
};
