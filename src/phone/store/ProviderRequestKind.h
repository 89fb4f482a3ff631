#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// What the app asks the file-provider side to do. The wire text is the case name, matched exactly
// (case-sensitive); any other text fails to decode.
enum class ProviderRequestKind { pull, reveal, revalidateAll, resetLocalStore };

template <>
struct WireEnumTraits<ProviderRequestKind> {
  static constexpr std::string_view name = "ProviderRequestKind";
  static constexpr std::array<std::pair<ProviderRequestKind, std::string_view>, 4> cases{{
      {ProviderRequestKind::pull, "pull"},
      {ProviderRequestKind::reveal, "reveal"},
      {ProviderRequestKind::revalidateAll, "revalidateAll"},
      {ProviderRequestKind::resetLocalStore, "resetLocalStore"},
  }};
};

}  // namespace kestrova
