/*
 * Answers the hand-off's questions about authorization and sealing from public fields, with no
 * cryptography behind them. By default a signed, sealed request passes. The state is plain values,
 * so a test can assign a new FakeSecurity over the shared one to reset it between cases.
 */
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "agent/server/LanRouteHandlers.h"

namespace kestrova::testing {

// The server's authorization and sealing as the hand-off sees them, each answer set by the test.
class FakeSecurity final : public LanTransportSecurity {
 public:
  bool bearerTokenAccepted(const HTTPRequest&) const override { return bearer; }
  RequestAuthorization registryPairedRequestAuthorization(const HTTPRequest&) override {
    ++registryChecks;
    return registryAnswer;
  }
  bool hasDeviceRegistry() const override { return registry; }
  bool hasSealingSettings() const override { return sealing; }
  bool originHasIdentityKey() const override { return identityKey; }
  Bytes plaintextRequestBody(const HTTPRequest& request) override {
    // Counted before the failure below, so an opening that throws counts as well.
    ++openings;
    if (!opens) throw std::runtime_error("envelope does not open");
    return bytesOf(openedPrefix + textOf(request.body));
  }
  std::optional<HTTPResponse> sealedPairedOnlyRefusal(const HTTPRequest&, LanRequestLogRecord*) override {
    return std::nullopt;
  }

  bool bearer = false;
  bool registry = true;
  bool sealing = true;
  bool identityKey = true;
  bool opens = true;
  // Shows in the dispatcher's input that the body came through this opening.
  std::string openedPrefix = "plain:";  // what "opening" puts before the body
  RequestAuthorization registryAnswer = RequestAuthorization::ok;
  int registryChecks = 0;
  int openings = 0;
};

}  // namespace kestrova::testing
