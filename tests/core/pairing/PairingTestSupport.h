/*
 * Supplies deterministic keys, codes and an invitation for the pairing tests, plus a helper that
 * checks a thrown error in full. The byte values come from one counting function with different
 * starting points, and the invitation is assembled from them, so tests that use the keys and the
 * invitation separately still work with matching halves.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/pairing/DirectPairingInvitation.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova::pairing_test {

// Gives consecutive byte values: counting(0xA0, 16) runs from 0xA0 to 0xAF. The cast wraps past
// 0xFF back to 0x00.
inline Bytes counting(std::uint8_t first, std::size_t count) {
  Bytes bytes(count);
  for (std::size_t index = 0; index < count; ++index) bytes[index] = static_cast<std::uint8_t>(first + index);
  return bytes;
}

// Fixed keys and values, so encoded forms can be compared with texts worked out by hand.
inline P256PrivateKey macAgreementKey() { return P256PrivateKey::fromRawRepresentation(counting(0x01, 32)); }
// The three private keys cover 0x01 to 0x20, 0x21 to 0x40 and 0x41 to 0x60, so they differ and a
// mix-up shows.
inline P256PrivateKey macIdentityKey() { return P256PrivateKey::fromRawRepresentation(counting(0x21, 32)); }
inline Bytes phonePrivateKey() { return counting(0x41, 32); }
inline Bytes fixedCode() { return counting(0xA0, 16); }
inline Bytes fixedPin() { return counting(0x10, 32); }
constexpr std::int64_t kExpiresAt = 1'700'000'600;

inline DirectPairingInvitation fixedInvitation() {
  return DirectPairingInvitation(DeviceID("mac-7F3A"), "Studio Mac \u2014 Ada",
                                 {{DirectPairingEndpointKind::lan, "https://192.168.1.20:8443"},
                                  {DirectPairingEndpointKind::publicInternet, "https://mac.example.net:443/kestrova"}},
                                 fixedPin(), macAgreementKey().publicKey().rawRepresentation(),
                                 macIdentityKey().publicKey().rawRepresentation(), fixedCode(),
                                 dates::fromWholeSeconds(kExpiresAt));
}

// Runs `action` and checks that it throws exactly `expected` (case, payload and sentence).
template <class Error, class Action>
void expectError(const Error& expected, Action&& action, const std::string& label = {}) {
  // An exception of a type other than Error is not caught here and reaches the calling test.
  try {
    action();
    ADD_FAILURE() << label << ": expected \"" << expected.what() << "\", nothing thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error, expected) << label << ": got \"" << error.what() << "\"";
    // The sentence is compared on its own, so a changed wording fails even where == holds.
    EXPECT_EQ(std::string(error.what()), std::string(expected.what())) << label;
  }
}

}  // namespace kestrova::pairing_test
