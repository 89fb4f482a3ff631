#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// What the phone side's signing and answer binding read and write of a request it is about to send:
// the HTTP method (absent means GET) and the header fields. Field names compare without regard to
// ASCII case, as HTTP names do; setting a field replaces any field of the same name, whatever its
// case. The HTTP client copies the fields onto the wire request in this order.
class DirectTransportOutgoingRequest {
 public:
  std::optional<std::string> httpMethod;

  void setValue(std::string_view name, std::string value);
  // The value of the field called `name` in any case, or nothing.
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headerFields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII case-insensitive equality, as HTTP header names compare.
bool headerNamesEqual(std::string_view left, std::string_view right);

}  // namespace kestrova
