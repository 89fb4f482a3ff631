#include "agent/v3/V3LegacyGone.h"

#include <array>
#include <cctype>
#include <string>

namespace kestrova {

namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view upperCase) {
  if (text.size() != upperCase.size()) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (std::toupper(static_cast<unsigned char>(text[index])) != upperCase[index]) return false;
  }
  return true;
}

}  // namespace

bool V3LegacyGone::isGone(std::string_view method, std::string_view path) {
  if (equalsIgnoringCase(method, "GET") && (path == "/kestrova/v1/snapshot" || path == "/kestrova/v2/changes")) {
    return true;
  }
  if (equalsIgnoringCase(method, "POST") && path == "/kestrova/v1/snapshot/refresh") return true;
  return isCreateByNamePath(path);
}

bool V3LegacyGone::isCreateByNamePath(std::string_view path) {
  // The pieces 0 to 5 must read exactly so; piece 4 (the parent) may be anything, empty included.
  constexpr std::array<std::string_view, 6> expected{"", "kestrova", "v1", "items", "", "children"};
  std::size_t start = 0;
  for (std::size_t piece = 0; piece < expected.size(); ++piece) {
    const auto slash = path.find('/', start);
    // Pieces 0 to 5 each end at a "/", so a seventh piece follows.
    if (slash == std::string_view::npos) return false;
    if (piece != 4 && path.substr(start, slash - start) != expected[piece]) return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace kestrova
