#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// One HTTP answer as the V3 transport reads it: status, header fields (names as the server sent
// them; of two with the same name the later stays), the whole body, and whether it came over a
// connection kept from an earlier request (known on the streaming client only).
struct V3HTTPResponse {
  int statusCode = 0;
  std::map<std::string, std::string> headers;
  Bytes body;
  std::optional<bool> reusedConnection;

  // The value of a field whose name equals `name` without regard to ASCII case; which one of two
  // such names is found is not fixed.
  std::optional<std::string> header(std::string_view name) const;

  friend bool operator==(const V3HTTPResponse&, const V3HTTPResponse&) = default;
};

}  // namespace kestrova
