/*
 * Turns the clear-text headers of a request into typed values, or ends in a
 * DirectTransportHeaderError naming what is wrong. parse asks requestsDirectTransport first, then
 * takes the three identifiers through requiredHeader and the number through unsignedDecimal. These
 * lookups pass through requestHeader, which lower-cases the name asked for but relies on the map's
 * keys being lower case already.
 */
#include "core/transport/DirectTransportRequestHeaders.h"

#include <optional>
#include <string>

#include "core/transport/DirectTransportHTTP.h"
#include "platform/encoding/DecimalText.h"

namespace kestrova {
namespace {

// Changes A to Z alone, byte by byte, so the result does not depend on the locale: "X-Ab" becomes
// "x-ab", and hyphens or UTF-8 bytes stay as they are.
std::string lowerCased(std::string_view name) {
  std::string lower(name);
  for (char& byte : lower) {
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  return lower;
}

// Absent and empty count as the same failure. Nothing is trimmed, so a value of one space passes.
std::string requiredHeader(const LowerCaseHeaders& headers, std::string_view name) {
  const auto* value = requestHeader(headers, name);
  if (value == nullptr || value->empty()) throw DirectTransportHeaderError::missingHeader(std::string(name));
  return *value;
}

// Digits only: the shared reader also takes a leading "+", which this header never carries.
std::optional<std::uint64_t> unsignedDecimal(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return DecimalText::unsigned64(text);
}

}  // namespace

DirectTransportHeaderError DirectTransportHeaderError::missingHeader(const std::string& name) {
  return DirectTransportHeaderError(Case::missingHeader, "Missing direct transport header: " + name);
}

DirectTransportHeaderError DirectTransportHeaderError::invalidSequence(const std::string& value) {
  return DirectTransportHeaderError(Case::invalidSequence, "Invalid direct transport sequence: " + value);
}

// The pointer leads into the caller's map and is valid only while that entry exists.
const std::string* requestHeader(const LowerCaseHeaders& headers, std::string_view name) {
  const auto found = headers.find(lowerCased(name));
  return found == headers.end() ? nullptr : &found->second;
}

bool requestsDirectTransport(const LowerCaseHeaders& headers) {
  const auto* transport = requestHeader(headers, DirectTransportHTTP::transportHeader);
  return transport != nullptr && *transport == DirectTransportHTTP::transportHeaderValue;
}

DirectTransportRequestHeaders DirectTransportRequestHeaders::parse(const LowerCaseHeaders& headers) {
  if (!requestsDirectTransport(headers)) {
    throw DirectTransportHeaderError::missingHeader(std::string(DirectTransportHTTP::transportHeader));
  }
  auto sessionID = requiredHeader(headers, DirectTransportHTTP::sessionIDHeader);
  auto senderDeviceID = requiredHeader(headers, DirectTransportHTTP::senderDeviceIDHeader);
  auto recipientDeviceID = requiredHeader(headers, DirectTransportHTTP::recipientDeviceIDHeader);
  const auto* sequenceText = requestHeader(headers, DirectTransportHTTP::sequenceHeader);
  // An absent header becomes empty text, so it is reported as invalidSequence like a malformed
  // number and not as missingHeader.
  const std::string sequence = sequenceText != nullptr ? *sequenceText : std::string();
  const auto sequenceNumber = unsignedDecimal(sequence);
  if (!sequenceNumber) throw DirectTransportHeaderError::invalidSequence(sequence);
  return DirectTransportRequestHeaders{DirectTransportSessionID(std::move(sessionID)), DeviceID(std::move(senderDeviceID)),
                                       DeviceID(std::move(recipientDeviceID)), *sequenceNumber};
}

}  // namespace kestrova
