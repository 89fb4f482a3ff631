#pragma once

#include <string_view>

namespace kestrova {

// Fixed ASCII labels of the pairing messages, shared by the agent and the phone side. Each is the
// first thing hashed or the first line of a proved and signed text, so one use can never pass for
// another. Changing one breaks pairing with every phone that has the old value.
struct DirectPairingLabels {
  // Put before the 16 code bytes when the agent keeps only a hash of a one-time code.
  static constexpr std::string_view codeHash = "Kestrova.Pairing.Code.v2";
  // First line of the canonical text of a pair request (proof and device signature).
  static constexpr std::string_view request = "Kestrova.Pair.Request.v2";
  // First line of the canonical text of a pair answer (the Mac's signature).
  static constexpr std::string_view response = "Kestrova.Pair.Response.v2";
};

static_assert(DirectPairingLabels::codeHash.size() == 24);
static_assert(DirectPairingLabels::request.size() == 24);
static_assert(DirectPairingLabels::response.size() == 25);
static_assert(DirectPairingLabels::codeHash != DirectPairingLabels::request);

}  // namespace kestrova
