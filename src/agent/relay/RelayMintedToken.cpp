/*
 * Builds a RelayMintedToken from the relay's JSON answer, picked as an overload by its JsonTag;
 * issuedAt alone goes through decodeIfPresent, so an answer without it still decodes.
 */
#include "agent/relay/RelayMintedToken.h"

namespace kestrova {

RelayMintedToken decodeJson(const JsonReader& reader, JsonTag<RelayMintedToken>) {
  RelayMintedToken minted;
  minted.token = reader.decode<std::string>("token");
  minted.scope = reader.decode<std::string>("scope");
  minted.tunnelID = reader.decode<std::string>("tunnelID");
  minted.targetDeviceID = reader.decode<std::string>("targetDeviceID");
  minted.issuedAt = reader.decodeIfPresent<std::int64_t>("issuedAt");
  minted.expiresAt = reader.decode<std::int64_t>("expiresAt");
  return minted;
}

}  // namespace kestrova
