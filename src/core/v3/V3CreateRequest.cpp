/*
 * Converts a create request to and from a JSON object, checking only the shape of the values and
 * not whether they fit together.
 */
#include "core/v3/V3CreateRequest.h"

namespace kestrova {

JsonValue encodeJson(const V3CreateRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("parentID", request.parentID)
      .add("name", request.name)
      .add("kind", request.kind)
      .addIfPresent("contents", request.contents)
      .build();
}

V3CreateRequest decodeJson(const JsonReader& reader, JsonTag<V3CreateRequest>) {
  auto parentID = reader.decode<ItemID>("parentID");
  auto name = reader.decode<std::string>("name");
  const auto kind = reader.decode<V3ItemKind>("kind");
  // Stays optional so that absent and empty contents remain distinct: the later check can still
  // tell a folder sent with empty contents from one sent without.
  auto contents = reader.decodeIfPresent<Bytes>("contents");
  return V3CreateRequest{
      .parentID = std::move(parentID),
      .name = std::move(name),
      .kind = kind,
      .contents = std::move(contents),
  };
}

}  // namespace kestrova
