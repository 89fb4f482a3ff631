#pragma once

#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/v3/V3ItemKind.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Creates a folder, a package or a small file in parentID. contents is the whole content of a new
// file (a file created without it is empty); only a file may carry it, and at most
// V3Limits::inlineCreateMaxBytes of it: both are checked after decoding, as are the name rules.
// JSON: "contents" is standard base64 and left out when absent; the other keys are always written
// and required, and an unknown "kind" text fails.
struct V3CreateRequest {
  ItemID parentID;
  std::string name;
  V3ItemKind kind = V3ItemKind::file;
  std::optional<Bytes> contents;

  friend bool operator==(const V3CreateRequest&, const V3CreateRequest&) = default;
};

JsonValue encodeJson(const V3CreateRequest& request, const JsonFormat& format);
V3CreateRequest decodeJson(const JsonReader& reader, JsonTag<V3CreateRequest>);

}  // namespace kestrova
