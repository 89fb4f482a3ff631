#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/diagnostics/Precondition.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// A typed name of one entity: a non-empty text that cannot be mixed up with another kind of
// identifier. Comparison and hashing are over the text; there is no ordering (order by rawValue()).
// In JSON an identifier is a bare string.
template <class Tag>
class Identifier {
 public:
  // Precondition: `rawValue` is not empty. Code building an identifier from outside data checks
  // that first and reports its own error (as decoding does).
  explicit Identifier(std::string rawValue) : rawValue_(std::move(rawValue)) {
    KESTROVA_PRECONDITION(!rawValue_.empty(), "an identifier cannot be empty");
  }

  const std::string& rawValue() const { return rawValue_; }
  friend bool operator==(const Identifier&, const Identifier&) = default;

 private:
  std::string rawValue_;
};

struct DeviceIDTag { static constexpr std::string_view typeName = "DeviceID"; };
struct RootIDTag { static constexpr std::string_view typeName = "RootID"; };
struct ItemIDTag { static constexpr std::string_view typeName = "ItemID"; };
struct BlobIDTag { static constexpr std::string_view typeName = "BlobID"; };
struct OperationIDTag { static constexpr std::string_view typeName = "OperationID"; };
struct KeyEnvelopeIDTag { static constexpr std::string_view typeName = "KeyEnvelopeID"; };

using DeviceID = Identifier<DeviceIDTag>;
using RootID = Identifier<RootIDTag>;
using ItemID = Identifier<ItemIDTag>;
using BlobID = Identifier<BlobIDTag>;
using OperationID = Identifier<OperationIDTag>;
using KeyEnvelopeID = Identifier<KeyEnvelopeIDTag>;

// Reads one JSON string for an identifier of type `typeName`: a non-string or null fails with the
// reader's own error; an empty string fails with dataCorrupted "<typeName> cannot be empty". The
// text is kept exactly as received.
std::string decodeNonEmptyIdentifier(const JsonReader& reader, std::string_view typeName);

template <class Tag>
Identifier<Tag> decodeJson(const JsonReader& reader, JsonTag<Identifier<Tag>>) {
  return Identifier<Tag>(decodeNonEmptyIdentifier(reader, Tag::typeName));
}

template <class Tag>
JsonValue encodeJson(const Identifier<Tag>& identifier, const JsonFormat&) {
  return JsonValue::string(identifier.rawValue());
}

}  // namespace kestrova

template <class Tag>
struct std::hash<kestrova::Identifier<Tag>> {
  size_t operator()(const kestrova::Identifier<Tag>& identifier) const noexcept {
    return std::hash<std::string>{}(identifier.rawValue());
  }
};
