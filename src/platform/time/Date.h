#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// A point in time, microseconds since 1970-01-01T00:00:00Z. Microseconds keep sub-second precision
// while covering every year an ISO-8601 text can name (0000-9999) without overflow.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

namespace dates {

// Seconds since 1970 with fractions. Non-finite or out-of-range input gives nothing.
std::optional<Date> fromSecondsSince1970(double seconds);
double secondsSince1970(Date date);

// Seconds since 2001-01-01T00:00:00Z, the reference date of numeric date fields in some files.
std::optional<Date> fromSecondsSince2001(double seconds);
double secondsSince2001(Date date);

// Whole seconds since 1970, rounded toward minus infinity.
std::int64_t wholeSecondsSince1970(Date date);

inline Date fromWholeSeconds(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// "2024-05-01T12:00:00Z": UTC, whole seconds (any fraction is dropped toward minus infinity).
std::string iso8601(Date date);

// Reads the internet date-time form with whole seconds: "YYYY-MM-DDTHH:MM:SS" then "Z" or an
// offset "+HH:MM"/"-HH:MM". Fractional seconds, lower-case separators, out-of-range fields and
// anything else give nothing.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace dates
}  // namespace kestrova
