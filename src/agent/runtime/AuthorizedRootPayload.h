#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// What authorize-root mode prints after recording a folder in roots.json.
struct AuthorizedRootPayload {
  std::string status = "authorized-root";
  std::string path;       // standardized path of the folder
  std::string rootsFile;  // the roots.json that was written
  std::int64_t bookmarkByteCount = 0;  // size of the bookmark before base64

  friend bool operator==(const AuthorizedRootPayload&, const AuthorizedRootPayload&) = default;
};

JsonValue encodeJson(const AuthorizedRootPayload& payload, const JsonFormat& format);
AuthorizedRootPayload decodeJson(const JsonReader& reader, JsonTag<AuthorizedRootPayload>);

}  // namespace kestrova
