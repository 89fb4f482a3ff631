/*
 * Turns the clear-text transport headers of a request into typed values, or throws for the first
 * one that fails. Every lookup lower-cases the name first, since the request keeps its names that
 * way. parse() settles the transport marker before it reads the identifiers, and the sequence
 * number comes last, so the error a sender sees depends on that order.
 */
#include "agent/server/DirectTransportRequestHeaders.h"

#include <string>

#include "agent/server/LanFileAPIServerError.h"
#include "core/transport/DirectTransportHTTP.h"

namespace kestrova {
namespace {

std::string lowerCased(std::string_view name) {
  std::string lower(name);
  for (char& byte : lower) {
    // Only ASCII letters change, whatever the locale; other bytes pass through.
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  return lower;
}

std::string requiredHeader(const HTTPRequest& request, std::string_view name) {
  const auto* value = request.header(lowerCased(name));
  if (value == nullptr || value->empty()) throw LanFileAPIServerError::missingDirectTransportHeader(std::string(name));
  return *value;
}

// Digits only: no sign, no space, and nothing past the 64-bit range.
std::optional<std::uint64_t> unsignedDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto next = static_cast<std::uint64_t>(digit - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. UINT64_MAX is
    // 18446744073709551615: after 1844674407370955161 a digit 5 still fits, while for 6 the
    // quotient drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - next) / 10) return std::nullopt;
    value = value * 10 + next;
  }
  return value;
}

}  // namespace

const std::string* requestHeader(const HTTPRequest& request, std::string_view name) {
  return request.header(lowerCased(name));
}

bool requestsDirectTransport(const HTTPRequest& request) {
  const auto* transport = request.header(lowerCased(DirectTransportHTTP::transportHeader));
  return transport != nullptr && *transport == DirectTransportHTTP::transportHeaderValue;
}

DirectTransportRequestHeaders DirectTransportRequestHeaders::parse(const HTTPRequest& request) {
  if (!requestsDirectTransport(request)) {
    throw LanFileAPIServerError::missingDirectTransportHeader(std::string(DirectTransportHTTP::transportHeader));
  }
  auto sessionID = requiredHeader(request, DirectTransportHTTP::sessionIDHeader);
  auto senderDeviceID = requiredHeader(request, DirectTransportHTTP::senderDeviceIDHeader);
  auto recipientDeviceID = requiredHeader(request, DirectTransportHTTP::recipientDeviceIDHeader);
  const auto* sequenceText = request.header(lowerCased(DirectTransportHTTP::sequenceHeader));
  // An absent header becomes empty text, which unsignedDecimal() refuses, so absent and malformed
  // values end in the same error.
  const std::string sequence = sequenceText != nullptr ? *sequenceText : std::string();
  const auto sequenceNumber = unsignedDecimal(sequence);
  if (!sequenceNumber) throw LanFileAPIServerError::invalidDirectTransportSequence(sequence);
  return DirectTransportRequestHeaders{DirectTransportSessionID(std::move(sessionID)), DeviceID(std::move(senderDeviceID)),
                                       DeviceID(std::move(recipientDeviceID)), *sequenceNumber};
}

}  // namespace kestrova
