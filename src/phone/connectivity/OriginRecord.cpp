/*
 * Builds the record of a paired computer and converts it to and from JSON. make() falls back on
 * originKind() when the caller gives no kind, whereas decodeJson() takes the stored kind as it is
 * and does not check it against the device identifier.
 */
#include "phone/connectivity/OriginRecord.h"

#include <cmath>

#include "platform/json/JsonError.h"

namespace kestrova {

OriginKind originKind(std::string_view deviceID) {
  // The length test comes first to keep the three reads in range: "pc" is too short and gives mac,
  // as does an empty identifier, while "Pc-7" gives pc.
  const bool pc = deviceID.size() >= 3 && (deviceID[0] == 'p' || deviceID[0] == 'P') &&
                  (deviceID[1] == 'c' || deviceID[1] == 'C') && deviceID[2] == '-';
  return pc ? OriginKind::pc : OriginKind::mac;
}

OriginRecord OriginRecord::make(std::string domainIdentifier, std::string deviceID, std::string displayName,
                                std::optional<OriginKind> kind, Date addedAt,
                                std::optional<std::string> pairingGeneration) {
  // Must come before the return below, which moves deviceID away.
  const OriginKind resolvedKind = kind.value_or(originKind(deviceID));
  return {std::move(domainIdentifier), std::move(deviceID), std::move(displayName), resolvedKind, addedAt,
          std::move(pairingGeneration)};
}

JsonValue encodeJson(const OriginRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("domainIdentifier", record.domainIdentifier)
      .add("deviceID", record.deviceID)
      .add("displayName", record.displayName)
      .add("kind", record.kind)
      .add("addedAt", dates::secondsSince2001(record.addedAt))
      .addIfPresent("pairingGeneration", record.pairingGeneration)
      .build();
}

OriginRecord decodeJson(const JsonReader& reader, JsonTag<OriginRecord>) {
  OriginRecord record;
  record.domainIdentifier = reader.decode<std::string>("domainIdentifier");
  record.deviceID = reader.decode<std::string>("deviceID");
  record.displayName = reader.decode<std::string>("displayName");
  record.kind = reader.decode<OriginKind>("kind");
  const auto addedAt = dates::fromSecondsSince2001(reader.decode<double>("addedAt"));
  // A number that makes no date fails the whole record, with the coding path of addedAt in the
  // error.
  if (!addedAt) throw JsonError(JsonError::Kind::dataCorrupted, reader["addedAt"].codingPath(), "not a date");
  record.addedAt = *addedAt;
  const auto generation = reader.member("pairingGeneration");
  if (generation && !generation->isNull()) record.pairingGeneration = generation->get<std::string>();
  return record;
}

}  // namespace kestrova
