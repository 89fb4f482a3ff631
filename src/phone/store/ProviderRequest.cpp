/*
 * Builds the file name of a request and converts the request to and from JSON, where encodeJson
 * and decodeJson must agree on the key names.
 */
#include "phone/store/ProviderRequest.h"

#include <algorithm>
#include <chrono>

namespace kestrova {

std::string ProviderRequest::fileName() const {
  // Date counts whole microseconds in 64 bits, so the millisecond count always fits.
  const std::int64_t milliseconds =
      std::max<std::int64_t>(0, std::chrono::floor<std::chrono::milliseconds>(createdAt.time_since_epoch()).count());
  std::string digits = std::to_string(milliseconds);
  // Padding makes text order match numeric order: 5 becomes 0000000000005, while unpadded 999
  // would sort after 1000. The length test also keeps the unsigned subtraction from wrapping when
  // there are more than 13 digits.
  if (digits.size() < 13) digits.insert(0, 13 - digits.size(), '0');
  return digits + "-" + id.uuidString() + ".json";
}

JsonValue encodeJson(const ProviderRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("id", request.id)
      .add("kind", request.kind)
      .add("createdAt", request.createdAt)
      .addIfPresent("reveal", request.reveal)
      .addIfPresent("revealAncestors", request.revealAncestors)
      .build();
}

ProviderRequest decodeJson(const JsonReader& reader, JsonTag<ProviderRequest>) {
  const auto id = reader.decode<Uuid>("id");
  const auto kind = reader.decode<ProviderRequestKind>("kind");
  const auto createdAt = reader.decode<Date>("createdAt");
  // Optional on reading whatever the kind, so a request without them still decodes.
  auto reveal = reader.decodeIfPresent<V3SearchHit>("reveal");
  auto revealAncestors = reader.decodeIfPresent<std::vector<V3ItemRecord>>("revealAncestors");
  return ProviderRequest{
      .id = id,
      .kind = kind,
      .createdAt = createdAt,
      .reveal = std::move(reveal),
      .revealAncestors = std::move(revealAncestors),
  };
}

}  // namespace kestrova
