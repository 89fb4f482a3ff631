#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/json/JsonValue.h"

namespace kestrova {

// Reads one JSON document (RFC 8259, UTF-8). Throws JsonError(dataCorrupted) with the description
// "The given data was not valid JSON." for anything else: an empty body, trailing bytes (a NUL byte
// after the document ends the text, and what follows it is not read), invalid UTF-8, or nesting
// deeper than kMaximumDepth (which keeps hostile input from exhausting the stack of later recursive
// walks).
class JsonParser {
 public:
  static constexpr int kMaximumDepth = 512;
  static JsonValue parse(std::string_view text);

  // Receives the elements of a streamed array one at a time; `index` counts from 0 in each array.
  using ElementSink = std::function<void(JsonValue&& element, std::size_t index)>;

  // As parse(), except that when the top level is an object, each element of its array member
  // `streamedKey` goes to `sink` as soon as the element is complete, rather than into the tree; the
  // tree keeps that member as an empty array. So a document with one very long list never exists
  // whole as a tree. A key repeated at the top level streams each of its arrays in turn. Exceptions
  // thrown by `sink` end the parse and reach the caller unchanged.
  static JsonValue parse(std::string_view text, std::string_view streamedKey, const ElementSink& sink);

  // Receives the members of a streamed object one at a time, in the order the text gives them.
  using MemberSink = std::function<void(std::string&& key, JsonValue&& value)>;

  // As the array form above, for a top-level member `streamedKey` whose value is an object: each of
  // its members goes to `sink` when complete and the tree keeps the member as an empty object.
  static JsonValue parseStreamingMembers(std::string_view text, std::string_view streamedKey, const MemberSink& sink);
};

}  // namespace kestrova
