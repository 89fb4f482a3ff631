#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

// The form an envelope travels in: JSON (the default, and the only form of request bodies) or the
// compact binary form. A phone asks for binary answers with a request header; the agent labels each
// sealed answer with its form's media type, and the phone reads the form back from Content-Type.
class DirectTransportEnvelopeEncoding {
 public:
  enum Value { json, binary };

  static constexpr std::string_view requestHeader = "X-Kestrova-Envelope-Encoding";
  static constexpr std::string_view binaryHeaderValue = "binary";

  // Implicit, so an encoding reads and compares like the enumeration it wraps.
  constexpr DirectTransportEnvelopeEncoding(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "json" or "binary"; nothing for any other text.
  static std::optional<DirectTransportEnvelopeEncoding> fromRawValue(std::string_view text);

  // The form a Content-Type names: the first non-empty piece between ";" separators, trimmed of
  // spaces and tabs and lower-cased, must equal one of the two media types exactly. Nothing (not an
  // envelope) for anything else, an absent or empty value included.
  static std::optional<DirectTransportEnvelopeEncoding> fromContentType(std::optional<std::string_view> contentType);

  // The form of the agent's answer: binary when the request's requestHeader value, trimmed and
  // lower-cased, is "binary"; JSON otherwise (also when the header is absent).
  static DirectTransportEnvelopeEncoding forAnswer(std::optional<std::string_view> requestHeaderValue);

  std::string_view rawValue() const;
  std::string_view contentType() const;

 private:
  Value value_;
};

}  // namespace kestrova
