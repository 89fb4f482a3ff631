#pragma once

#include <optional>

#include "core/v3/V3Error.h"
#include "core/v3/V3WireFormatError.h"

namespace kestrova {

// The envelope of every V3 answer: {"result": ...} on success, {"error": {...}} on failure. A
// well-formed envelope carries exactly one; reading one with neither or both (a null counts as
// absent) raises V3WireFormatError(responseShape).
template <class Result>
struct V3Response {
  std::optional<Result> result;
  std::optional<V3Error> error;

  V3Response() = default;
  explicit V3Response(Result value) : result(std::move(value)) {}
  explicit V3Response(V3Error failure) : error(std::move(failure)) {}

  // The result; throws the carried V3Error first, or responseShape when there is neither.
  const Result& get() const {
    if (error) throw *error;
    if (result) return *result;
    throw V3WireFormatError(V3WireFormatError::Case::responseShape);
  }

  friend bool operator==(const V3Response&, const V3Response&) = default;
};

template <class Result>
JsonValue encodeJson(const V3Response<Result>& response, const JsonFormat& format) {
  return JsonObjectBuilder(format).addIfPresent("result", response.result).addIfPresent("error", response.error).build();
}

template <class Result>
V3Response<Result> decodeJson(const JsonReader& reader, JsonTag<V3Response<Result>>) {
  V3Response<Result> response;
  response.result = reader.template decodeIfPresent<Result>("result");
  response.error = reader.template decodeIfPresent<V3Error>("error");
  if (response.result.has_value() == response.error.has_value()) {
    throw V3WireFormatError(V3WireFormatError::Case::responseShape);
  }
  return response;
}

}  // namespace kestrova
