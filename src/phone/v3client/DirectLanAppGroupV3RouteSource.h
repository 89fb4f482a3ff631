#pragma once

#include <vector>

#include "phone/lan/DirectLanAppGroupConfigReader.h"
#include "phone/v3client/V3RouteSource.h"

namespace kestrova {

// The paired Mac's routes as the app group configures them, read afresh on every call so a new
// address list or relay setting counts from the next exchange on:
//   every LAN address, then every public address (each group in stored order, the configured
//   endpoint merged in), one route per URL (the first after that ordering wins), each with the
//   configured endpoint at that address; then the relay route when a relay is configured.
// The configured endpoint's errors are thrown unchanged. An unreadable address list counts as the
// configured URL alone (as LAN); a relay setting that cannot be read means no relay route.
class DirectLanAppGroupV3RouteSource final : public V3RouteSource {
 public:
  explicit DirectLanAppGroupV3RouteSource(DirectLanAppGroupConfigReader reader) : reader_(std::move(reader)) {}

  std::vector<V3RouteCandidate> candidates() const override;

  const DirectLanAppGroupConfigReader& reader() const { return reader_; }

 private:
  DirectLanAppGroupConfigReader reader_;
};

}  // namespace kestrova
