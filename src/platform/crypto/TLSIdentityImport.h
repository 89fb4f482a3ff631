#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/crypto/TLSIdentity.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Turns a PKCS#12 file's bytes and password into a TLS identity, in memory: nothing is written
// anywhere, so there is no temporary store to clean up and the private-keychain way of other
// platforms has nothing to act on. Each import is tried up to three times, pausing 50 ms after the
// first failure and 200 ms after the second; a failure reports the status of the last attempt,
// numbered as the platform's security status codes are, so callers' messages read the same.
class TLSIdentityImport {
 public:
  static constexpr std::array<std::chrono::microseconds, 2> retryDelays = {std::chrono::microseconds(50000),
                                                                           std::chrono::microseconds(200000)};
  static constexpr int attempts = 3;

  // The bytes are not a readable PKCS#12 structure (damaged or truncated).
  static constexpr std::int32_t statusDecode = -26275;
  // The password does not open the file (its integrity check or its encryption).
  static constexpr std::int32_t statusAuthFailed = -25293;
  // The file opened but holds no certificate with its matching private key.
  static constexpr std::int32_t statusItemNotFound = -25300;

  struct Imported {
    TLSIdentity identity;
  };
  struct Failure {
    std::int32_t status = 0;
  };
  using Result = std::variant<Imported, Failure>;

  // Never throws. The pauses between attempts are slept on `clock`.
  static Result importPKCS12(ByteView data, const std::string& password, const Clock& clock = SystemClock::shared());

  // One attempt.
  static Result importOnce(ByteView data, const std::string& password);
};

}  // namespace kestrova
