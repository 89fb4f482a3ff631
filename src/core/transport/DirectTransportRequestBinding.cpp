/*
 * Collects the facts of one request and renders them as the text that binds an answer to it. The
 * facts come from a header map or from an outgoing request; for each source, the constructor
 * taking a body hashes it and delegates to the one taking a ready digest. Both sources share the
 * same method upper-casing, trimming and header formatting, so equal facts give the same
 * canonicalText.
 */
#include "core/transport/DirectTransportRequestBinding.h"

#include <optional>

#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportLabels.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "platform/encoding/AsciiText.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace {

// Makes one "name:value" line per bound name, in the order of boundHeaderNames. The lookup is
// passed in so that the map and the outgoing request share this formatting.
template <class Lookup>
std::vector<std::string> boundHeaderLines(Lookup&& valueOf) {
  std::vector<std::string> lines;
  lines.reserve(DirectTransportRequestBinding::boundHeaderNames.size());
  for (const std::string_view name : DirectTransportRequestBinding::boundHeaderNames) {
    const std::optional<std::string> value = valueOf(name);
    std::string line(name);
    line += ':';
    // A missing header still gives its line, "name:", the same as an empty or blank value, so the
    // number of lines never depends on the request.
    if (value) line += trimmedHorizontalWhitespace(*value);
    lines.push_back(std::move(line));
  }
  return lines;
}

DirectTransportRequestBinding::BodyDigest digestOf(ByteView body) {
  return DirectTransportRequestBinding::BodyDigest(Hex::encode(Sha256::hash(body)));
}

// The map compares keys exactly, so a header stored under another case counts as missing.
std::optional<std::string> mapValue(const std::map<std::string, std::string>& headers, std::string_view name) {
  const auto found = headers.find(std::string(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Gives a view into the caller's text, which must outlive it. Only spaces and tabs go, and only at
// the ends: " a b\t" gives "a b", and a blank text gives an empty view.
std::string_view trimmedHorizontalWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

DirectTransportRequestBinding::DirectTransportRequestBinding(std::string_view method_, std::string target_,
                                                             std::uint64_t sequenceNumber_, ByteView body,
                                                             const std::map<std::string, std::string>& headers,
                                                             DirectTransportSessionID sessionID_,
                                                             DeviceID senderDeviceID_, DeviceID recipientDeviceID_)
    : DirectTransportRequestBinding(method_, std::move(target_), sequenceNumber_, digestOf(body), headers,
                                    std::move(sessionID_), std::move(senderDeviceID_), std::move(recipientDeviceID_)) {}

// The timestamp is looked up under its lower-cased name, so the map must hold that key in lower
// case. A missing timestamp becomes an empty string, not an error.
DirectTransportRequestBinding::DirectTransportRequestBinding(std::string_view method_, std::string target_,
                                                             std::uint64_t sequenceNumber_, BodyDigest body,
                                                             const std::map<std::string, std::string>& headers,
                                                             DirectTransportSessionID sessionID_,
                                                             DeviceID senderDeviceID_, DeviceID recipientDeviceID_)
    : method(uppercasedMethod(std::string(method_))),
      target(std::move(target_)),
      sequenceNumber(sequenceNumber_),
      authTimestamp(trimmedHorizontalWhitespace(
          mapValue(headers, AsciiText::lowercased(DirectPairedRequestAuth::timestampHeader)).value_or(std::string()))),
      bodySHA256Hex(std::move(body.lowerHex)),
      sessionID(std::move(sessionID_)),
      senderDeviceID(std::move(senderDeviceID_)),
      recipientDeviceID(std::move(recipientDeviceID_)),
      boundHeaders(boundHeaderLines([&](std::string_view name) { return mapValue(headers, name); })) {}

DirectTransportRequestBinding::DirectTransportRequestBinding(const DirectTransportOutgoingRequest& request,
                                                             std::string target_, std::uint64_t sequenceNumber_,
                                                             ByteView body,
                                                             const DirectLanEncryptedTransportConfig& encryptedTransport)
    : DirectTransportRequestBinding(request, std::move(target_), sequenceNumber_, digestOf(body), encryptedTransport) {}

// Here the request's own lookup ignores case, so the timestamp name needs no lower-casing. The
// configured client is the sender and the Mac the recipient; an absent method counts as GET.
DirectTransportRequestBinding::DirectTransportRequestBinding(const DirectTransportOutgoingRequest& request,
                                                             std::string target_, std::uint64_t sequenceNumber_,
                                                             BodyDigest body,
                                                             const DirectLanEncryptedTransportConfig& encryptedTransport)
    : method(uppercasedMethod(request.httpMethod.value_or("GET"))),
      target(std::move(target_)),
      sequenceNumber(sequenceNumber_),
      authTimestamp(
          trimmedHorizontalWhitespace(request.value(DirectPairedRequestAuth::timestampHeader).value_or(std::string()))),
      bodySHA256Hex(std::move(body.lowerHex)),
      sessionID(encryptedTransport.sessionID),
      senderDeviceID(encryptedTransport.clientDeviceID),
      recipientDeviceID(encryptedTransport.macDeviceID),
      boundHeaders(boundHeaderLines([&](std::string_view name) { return request.value(name); })) {}

// Joins the label, eight fixed lines and the bound header lines with single newlines, with none at
// the end. Order and separators are part of what is bound, so changing either changes the text for
// every request.
std::string DirectTransportRequestBinding::canonicalText() const {
  std::string text(DirectTransportLabels::requestBinding);
  // Held in a named string because the list below contains only views, and a temporary would be
  // gone before the loop reads it.
  const std::string sequenceText = std::to_string(sequenceNumber);
  for (const std::string_view line :
       {std::string_view(method), std::string_view(target), std::string_view(sequenceText),
        std::string_view(authTimestamp), std::string_view(bodySHA256Hex), std::string_view(sessionID.rawValue()),
        std::string_view(senderDeviceID.rawValue()), std::string_view(recipientDeviceID.rawValue())}) {
    // The newline is added even before an empty value, so a missing timestamp leaves a blank fifth
    // line and the digest stays on the sixth.
    text += '\n';
    text += line;
  }
  for (const auto& line : boundHeaders) {
    text += '\n';
    text += line;
  }
  return text;
}

}  // namespace kestrova
