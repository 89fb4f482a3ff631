/*
 * Supplies fixed session, device and message context values for direct transport tests, along with
 * a check that an action throws one particular crypto error. The values are built anew on each
 * call, so tests share no state.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/transport/DirectTransportCryptoError.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportSessionID.h"

namespace kestrova::transport_test {

inline DirectTransportSessionID session() { return DirectTransportSessionID("session-1"); }
inline DeviceID phone() { return DeviceID("phone-1"); }
inline DeviceID mac() { return DeviceID("mac-1"); }
inline DirectTransportMessageContext listContext(std::uint64_t sequence = 7) {
  return DirectTransportMessageContext("post", "/kestrova/v3/list", "application/json", sequence);
}

// Runs `action` and checks that it throws exactly `expected`, message included.
template <class Action>
void expectTransportError(const DirectTransportCryptoError& expected, Action&& action, const std::string& label = {}) {
  // An exception of another type is not caught here; it leaves the helper and GoogleTest reports
  // it against the running test.
  try {
    action();
    ADD_FAILURE() << label << ": expected \"" << expected.what() << "\", nothing thrown";
  } catch (const DirectTransportCryptoError& error) {
    EXPECT_EQ(error, expected) << label << ": got \"" << error.what() << "\"";
    EXPECT_EQ(std::string(error.what()), std::string(expected.what())) << label;
  }
}

}  // namespace kestrova::transport_test
