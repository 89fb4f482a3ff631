#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/files/LanFileOrigins.h"
#include "agent/files/LanFileWrites.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/LanRouteHandlers.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

namespace kestrova {

// What the create, move and delete routes share: the item mapping, the write steps, the opening
// of sealed bodies and the clock that dates their answers.
struct LanFileChangeContext {
  std::shared_ptr<LanFileOrigins> origins;  // required
  std::shared_ptr<LanFileWrites> writes;    // required
  // Opens sealed "direct-v1" bodies; none takes every body as sent.
  std::shared_ptr<LanTransportSecurity> security;
  const Clock* clock = &SystemClock::shared();

  // Throws std::invalid_argument when a required part is missing.
  void check() const;

  Bytes requestBody(const HTTPRequest& request) const;
  Date now() const { return clock->now(); }
  // The phone named by the request's direct-transport headers; none when they are missing or do
  // not parse.
  static std::optional<std::string> authorizedDeviceID(const HTTPRequest& request);
};

}  // namespace kestrova
