#pragma once

#include "core/records/WireEnum.h"

namespace kestrova {

// The ten V3 routes. The wire text is the route name as it appears in the request path. The first
// six only read; the order is also the order of allCases().
enum class V3Route { hello, list, items, changes, revalidate, search, create, uploadStart, uploadChunk, uploadCommit };

template <>
struct WireEnumTraits<V3Route> {
  static constexpr std::string_view name = "V3Route";
  static constexpr std::array<std::pair<V3Route, std::string_view>, 10> cases{{
      {V3Route::hello, "hello"},
      {V3Route::list, "list"},
      {V3Route::items, "items"},
      {V3Route::changes, "changes"},
      {V3Route::revalidate, "revalidate"},
      {V3Route::search, "search"},
      {V3Route::create, "create"},
      {V3Route::uploadStart, "upload-start"},
      {V3Route::uploadChunk, "upload-chunk"},
      {V3Route::uploadCommit, "upload-commit"},
  }};
};

}  // namespace kestrova
