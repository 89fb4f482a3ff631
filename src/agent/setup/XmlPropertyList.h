#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

// A value of an XML property list, reduced to what the setup reads: texts, lists and
// dictionaries. Numbers, dates, data and Booleans are kept as `other` with their text.
struct XmlPropertyList {
  enum class Kind { string, array, dictionary, other };

  Kind kind = Kind::other;
  std::string text;
  std::vector<XmlPropertyList> elements;                        // array
  std::vector<std::pair<std::string, XmlPropertyList>> members;  // dictionary, in document order

  // The member named `key` of a dictionary (the last when repeated), or nullptr.
  const XmlPropertyList* find(std::string_view key) const;

  // Reads an XML property list: an optional declaration, comments and DOCTYPE, then <plist>
  // holding one value (a bare value element is accepted too). Entities and CDATA sections in texts
  // are decoded. Anything malformed or nested deeper than 256 levels gives nothing.
  static std::optional<XmlPropertyList> parse(std::string_view document);
};

}  // namespace kestrova
