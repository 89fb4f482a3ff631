#pragma once

#include <map>
#include <string>

#include "platform/json/JsonFormat.h"
#include "platform/json/JsonReader.h"
#include "platform/json/JsonValue.h"

namespace kestrova {

// HTTP header names (as sent) and their values, carried in relay heads as one JSON object.
using DirectRelayHeaderFields = std::map<std::string, std::string>;

// The JSON settings of the relay heads and error payloads: compact, keys in field order.
inline constexpr JsonFormat directRelayPayloadFormat{.sortedKeys = false};

JsonValue encodeDirectRelayHeaderFields(const DirectRelayHeaderFields& headers);
// Every member must be a string (typeMismatch otherwise).
DirectRelayHeaderFields decodeDirectRelayHeaderFields(const JsonReader& reader);

}  // namespace kestrova
