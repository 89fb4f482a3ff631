#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// What the registry says about a device that sends a request.
enum class DirectDeviceAuthorization { allowed, revoked, unknown };

template <>
struct WireEnumTraits<DirectDeviceAuthorization> {
  static constexpr std::string_view name = "DirectDeviceAuthorization";
  static constexpr std::array<std::pair<DirectDeviceAuthorization, std::string_view>, 3> cases{{
      {DirectDeviceAuthorization::allowed, "allowed"},
      {DirectDeviceAuthorization::revoked, "revoked"},
      {DirectDeviceAuthorization::unknown, "unknown"},
  }};
};

}  // namespace kestrova
