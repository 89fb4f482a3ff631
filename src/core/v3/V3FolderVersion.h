#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The version of one folder's listing: an epoch and a sequence number. Text and JSON form:
// "<epoch>.<seq>" as one string, the sequence in shortest decimal.
struct V3FolderVersion {
  std::string epoch;
  std::int64_t seq;

  // Precondition: V3Epoch::isValid(epoch) and seq >= 0. Values from outside go through fromText.
  V3FolderVersion(std::string epoch, std::int64_t seq);

  // The folder version spelled by `text`, or nothing (see V3Epoch::parsePosition with ".").
  static std::optional<V3FolderVersion> fromText(std::string_view text);
  std::string description() const;

  // True when the epochs or the sequences differ.
  bool isChanged(const V3FolderVersion& other) const { return *this != other; }

  friend bool operator==(const V3FolderVersion&, const V3FolderVersion&) = default;
};

JsonValue encodeJson(const V3FolderVersion& version, const JsonFormat& format);
// A non-string fails as a JsonError; a string that does not parse raises
// V3WireFormatError(malformedFolderVersion), which request decoding turns into protocolUnsupported.
V3FolderVersion decodeJson(const JsonReader& reader, JsonTag<V3FolderVersion>);

}  // namespace kestrova

template <>
struct std::hash<kestrova::V3FolderVersion> {
  std::size_t operator()(const kestrova::V3FolderVersion& version) const noexcept {
    return std::hash<std::string>{}(version.epoch) * 31 + std::hash<std::int64_t>{}(version.seq);
  }
};
