#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// The platform of a device. Decoding is lenient: anything unrecognised, null or not a string reads
// as unknown, so a peer with a new platform name can still be read.
enum class PlatformKind { mac, iPhone, iPad, unknown };

template <>
struct WireEnumTraits<PlatformKind> {
  static constexpr std::string_view name = "PlatformKind";
  static constexpr std::array<std::pair<PlatformKind, std::string_view>, 4> cases{{
      {PlatformKind::mac, "mac"},
      {PlatformKind::iPhone, "iPhone"},
      {PlatformKind::iPad, "iPad"},
      {PlatformKind::unknown, "unknown"},
  }};
};

// Lenient reader; a record field of this type still needs its key to be present.
PlatformKind decodeJson(const JsonReader& reader, JsonTag<PlatformKind>);

}  // namespace kestrova
