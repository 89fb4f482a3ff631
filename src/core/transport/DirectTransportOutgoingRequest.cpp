/*
 * Keeps the header fields in a plain list searched from the front; since setValue replaces a match
 * before it would append, no two entries share a name.
 */
#include "core/transport/DirectTransportOutgoingRequest.h"

namespace kestrova {

bool headerNamesEqual(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    char a = left[index];
    char b = right[index];
    // Only A to Z are folded; other bytes must match exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void DirectTransportOutgoingRequest::setValue(std::string_view name, std::string value) {
  for (auto& field : fields_) {
    if (headerNamesEqual(field.first, name)) {
      // The entry keeps its place but takes the new spelling: setting "x-a" over "X-A" leaves one
      // field named "x-a".
      field = {std::string(name), std::move(value)};
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> DirectTransportOutgoingRequest::value(std::string_view name) const {
  for (const auto& field : fields_) {
    if (headerNamesEqual(field.first, name)) return field.second;
  }
  return std::nullopt;
}

}  // namespace kestrova
