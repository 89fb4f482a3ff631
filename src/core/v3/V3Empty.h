#pragma once

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// A body that carries nothing: written as {}, and read from any JSON value at all.
struct V3Empty {
  friend bool operator==(const V3Empty&, const V3Empty&) = default;
};

inline JsonValue encodeJson(const V3Empty&, const JsonFormat&) { return JsonValue::object(); }
inline V3Empty decodeJson(const JsonReader&, JsonTag<V3Empty>) { return {}; }

}  // namespace kestrova
