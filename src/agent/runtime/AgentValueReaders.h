#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/Identifier.h"

namespace kestrova {

// How the agent's command line takes values. The readers that take a value share one shape:
// `index` is the option's position on entry and the value's position on return. The value is the
// next argument whatever it looks like (one beginning with "--" too); when there is none they
// throw AgentError::missingValue(option) and leave `index` alone. A refused value throws
// AgentError::invalidValue(option, value) with the value exactly as written.
class AgentValueReaders {
 public:
  // Intervals and time-outs above this are stored as this (about 31 years): every later
  // conversion to nanoseconds or addition to a date then stays in range.
  static constexpr double kLongestIntervalSeconds = 1e9;

  // Any text that holds more than blanks and line breaks; returned untrimmed.
  static std::string nonEmptyValue(std::string_view option, const std::vector<std::string>& arguments, size_t& index);
  // A decimal (or hexadecimal) floating-point text, whole, greater than 0 and finite ("inf" and
  // "nan" are refused); clamped to kLongestIntervalSeconds.
  static double interval(std::string_view option, const std::vector<std::string>& arguments, size_t& index);
  // An optional sign and decimal digits only, within int64, at least 0 ("-0" reads as 0).
  static std::int64_t nonNegativeInt(std::string_view option, const std::vector<std::string>& arguments, size_t& index);
  // An optional sign and decimal digits only, from 1 to 65535 ("+443" reads as 443).
  static std::uint16_t port(std::string_view option, const std::vector<std::string>& arguments, size_t& index);

  // The secret in the file at `path`: its first non-empty line with blanks trimmed.
  //   unreadable file          -> AgentError::unreadableSecretFile(option, path)
  //   no non-blank first line  -> AgentError::invalidValue(option, path) (the path, never the content)
  // A file that grants the group or others any access is accepted, and appends to `warnings`
  // "<option> <path> is readable by other users (mode <octal>); chmod 600 it".
  static std::string secret(const std::string& path, std::string_view option, std::vector<std::string>& warnings);

  // "mac-agent-" plus the cleaned host name (see originDeviceIDForHostName); "local" stands in
  // when the system cannot tell its host name.
  static DeviceID defaultCloudKitOriginDeviceID();

  // The host name's bytes (decoded as UTF-8, ill-formed bytes replaced) lower-cased by Unicode's
  // rules; every character that is neither a letter nor a number becomes "-"; runs of "-" are
  // collapsed and trimmed; an empty result becomes "local".
  static DeviceID originDeviceIDForHostName(std::string_view hostName);
};

}  // namespace kestrova
