// JSON to and from text. nlohmann's parser and serializer are most of the code of any file that
// uses them, so they are compiled once, here, and the route files call these instead.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace kestrova::relay_standin {

// Throws nlohmann::json::parse_error when `text` is not JSON.
nlohmann::json parseJson(const std::string& text);

// A discarded value (is_discarded()) when `text` is not JSON.
nlohmann::json parseJsonOrDiscarded(const std::string& text);

// Compact, as dump() writes it; throws on text that is not UTF-8.
std::string jsonText(const nlohmann::json& value);

}  // namespace kestrova::relay_standin
