#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/relay/DirectRelayCredentials.h"
#include "platform/time/Date.h"

namespace kestrova {

// The rules every holder of relay credentials applies. Times are whole seconds since 1970; a Date
// is cut to whole seconds toward zero before it is compared.
struct DirectRelayCredentialRules {
  // The first failing check throws DirectRelayCredentialsError::invalidCredentials with its reason:
  // "relayBaseURL" (scheme http or https in any case, and a host; plain http only to a loopback
  // host, since the token would travel in clear), "tunnelID", "targetDeviceID", "relayToken" (each
  // blank after trimming), "protocolVersion <n>" (not 1 or 2), "expired" (expiresAt <= now).
  static void validate(const DirectRelayCredentials& credentials, Date now);

  // The "iat" claim of a "v1.<claims>.<signature>" token: the claims are base64url JSON whose "iat"
  // is an integer. The signature is not checked. Nothing for any other form.
  static std::optional<std::int64_t> tokenIssuedAt(std::string_view token);

  // Due at issuedAt + (expiresAt - issuedAt) / 2 (integer halving), always due without a positive
  // lifetime. Never overflows.
  static bool needsRefresh(std::int64_t issuedAt, std::int64_t expiresAt, Date now);

  // Seconds since 1970, truncated toward zero.
  static std::int64_t wholeSeconds(Date date);
};

}  // namespace kestrova
