#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"
#include "platform/net/URLError.h"

namespace kestrova {

// The paragraph the phone shows when a request to a Mac endpoint fails in URL loading: what went
// wrong, then what to check; or a short notice when the Mac last said it was going to sleep.
// Pure functions: any thread, no state.
struct DirectLanEndpointErrorPresenter {
  static constexpr std::string_view macMaySleepMessage = "컴퓨터가 잠자기 중일 수 있어요.";

  // The sleep notice alone when `lastKnownPowerState` is exactly "sleeping" and the load timed out
  // or was refused; otherwise message(error, endpoint).
  static std::string message(const URLError& error, std::string_view endpoint,
                             const std::optional<std::string>& lastKnownPowerState);
  // One sentence by the error's code, then recoveryHint. Codes without a sentence of their own give
  // "<description> (NSURLErrorDomain <code>). ".
  static std::string message(const URLError& error, std::string_view endpoint);
  // The endpoint matters only for a refused plain-HTTP load: a private or local one gets the local
  // HTTP hint, any other the public endpoint hint.
  static std::string recoveryHint(URLErrorCode code, std::string_view endpoint);

  // Whether the URL's host (trimmed text, lower-cased) is localhost, ::1, a ".local" name, begins
  // with "fe80:", "fc" or "fd", or has exactly four integer pieces among its dot-separated pieces
  // that start 10, 127, 169.254, 172.16-31 or 192.168. Pieces are not limited to 0..255.
  static bool isPrivateOrLocalEndpoint(std::string_view endpoint);

  // The string under "powerState" of a status document; nothing when it is missing or null, holds
  // anything else, or the bytes are not a JSON object.
  static std::optional<std::string> powerState(const Bytes& statusJSON);
};

}  // namespace kestrova
