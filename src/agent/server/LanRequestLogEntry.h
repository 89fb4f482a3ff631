#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonFormat.h"
#include "platform/json/JsonValue.h"
#include "platform/time/Date.h"

namespace kestrova {

// One line of requests.jsonl. Keys are written sorted (auth, bytes, method, ms, path, remote, status,
// time, transport); absent optionals are left out; `time` is UTC with milliseconds,
// "2024-05-01T12:00:00.123Z".
struct LanRequestLogEntry {
  Date time;
  std::optional<std::string> remote;
  std::string transport;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::string auth;
  std::optional<std::int64_t> status;
  std::int64_t bytes = 0;
  double ms = 0;

  // Milliseconds with one decimal from monotonic nanoseconds: round(ns / 100000) / 10, halves away
  // from zero (1 250 000 ns -> 1.3, 1 249 999 ns -> 1.2).
  static double milliseconds(std::int64_t elapsedNanoseconds);
  // "YYYY-MM-DDTHH:MM:SS.mmmZ", the fraction cut (not rounded) to milliseconds.
  static std::string timeText(Date time);

  friend bool operator==(const LanRequestLogEntry&, const LanRequestLogEntry&) = default;
};

JsonValue encodeJson(const LanRequestLogEntry& entry, const JsonFormat& format);

}  // namespace kestrova
