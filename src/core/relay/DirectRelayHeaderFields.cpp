/*
 * Converts relay header maps to a JSON object of strings and back.
 */
#include "core/relay/DirectRelayHeaderFields.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

// Members follow the map's order, sorted by name, whatever order the headers were inserted in.
JsonValue encodeDirectRelayHeaderFields(const DirectRelayHeaderFields& headers) {
  JsonValue::Object members;
  for (const auto& [name, value] : headers) members.push_back(JsonMember{name, JsonValue::string(value)});
  return JsonValue::object(std::move(members));
}

DirectRelayHeaderFields decodeDirectRelayHeaderFields(const JsonReader& reader) {
  DirectRelayHeaderFields headers;
  // A repeated name would overwrite the earlier value.
  for (const auto& [name, value] : reader.members()) headers[std::string(name)] = value.get<std::string>();
  return headers;
}

}  // namespace kestrova
