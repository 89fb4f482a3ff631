/*
 * Builds server errors through their factories and compares each message() with a complete
 * literal, so a change of wording, punctuation or number format fails the test.
 */
#include "agent/server/LanFileAPIServerError.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace lan_file_api_server_error_test {

TEST(LanServerError, RendersItsMessages) {
  using Error = LanFileAPIServerError;
  struct Case {
    Error error;
    std::string message;
  };
  // Seconds show at least one decimal without padding: 5 renders as 5.0s and 0.25 as 0.25s. Port
  // 70000 lies above 65535, so the error has to carry it in something wider than 16 bits for the
  // text to show it unwrapped.
  const Case cases[] = {
      {Error::originReadTimedOut("/Volumes/x/a.mov", 5), "origin read timed out after 5.0s: /Volumes/x/a.mov"},
      {Error::originReadTimedOut("/a", 0.25), "origin read timed out after 0.25s: /a"},
      {Error::bindFailed("0.0.0.0", 8080, "Address already in use"), "Failed to bind LAN API on 0.0.0.0:8080: Address already in use"},
      {Error::invalidTLSPort(70000), "Invalid LAN API HTTPS port: 70000"},
      {Error::tlsIdentityImportFailed(-25300), "Failed to import LAN API TLS identity: OSStatus -25300"},
      {Error::missingDirectTransportPrivateKey(), "This computer's direct transport private key is required to open encrypted mutation requests"},
      {Error::statusSnapshotUnavailable(), "LAN API status snapshot is unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace lan_file_api_server_error_test
}  // namespace kestrova
