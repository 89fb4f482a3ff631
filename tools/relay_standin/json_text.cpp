/*
 * Wraps nlohmann's parse and dump; the false argument turns parse exceptions off, and nullptr
 * means no parser callback.
 */
#include "relay_standin/json_text.h"

#include <nlohmann/json.hpp>

namespace kestrova::relay_standin {

nlohmann::json parseJson(const std::string& text) { return nlohmann::json::parse(text); }

nlohmann::json parseJsonOrDiscarded(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

std::string jsonText(const nlohmann::json& value) { return value.dump(); }

}  // namespace kestrova::relay_standin
