#pragma once

#include <functional>
#include <string_view>

namespace kestrova {

// Writes one keyed log line for the LAN server; the key lets a limiter fold repeats. May be empty,
// and then nothing is logged.
using LanServerLog = std::function<void(std::string_view key, std::string_view message)>;

}  // namespace kestrova
