#pragma once

#include <compare>
#include <cstdint>
#include <functional>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The version counter of an item: 0 for a new item, one higher after each change. Never negative.
// In JSON an object {"value": n}.
struct SyncGeneration {
  std::int64_t value = 0;

  SyncGeneration() = default;
  // Precondition: value >= 0.
  explicit SyncGeneration(std::int64_t value);

  static const SyncGeneration zero;

  // Precondition: value + 1 does not overflow.
  SyncGeneration advanced() const;

  friend auto operator<=>(const SyncGeneration&, const SyncGeneration&) = default;
};

inline const SyncGeneration SyncGeneration::zero{};

JsonValue encodeJson(const SyncGeneration& generation, const JsonFormat& format);
// Requires the key "value" holding an integer; other keys are ignored. A negative value fails with
// dataCorrupted, so a decoded generation always meets the constructor's rule.
SyncGeneration decodeJson(const JsonReader& reader, JsonTag<SyncGeneration>);

}  // namespace kestrova

template <>
struct std::hash<kestrova::SyncGeneration> {
  size_t operator()(const kestrova::SyncGeneration& generation) const noexcept {
    return std::hash<std::int64_t>{}(generation.value);
  }
};
