#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The request facts a sealed body is bound to. Equal when all four fields are equal, strings
// compared exactly (so "post" and "POST" differ).
struct DirectTransportMessageContext {
  std::string method;       // HTTP method, upper-case when made by the constructor
  std::string path;         // request path, begins with "/"
  std::string contentType;  // media type of the sealed plaintext
  std::uint64_t sequenceNumber = 0;

  // Preconditions: non-empty method, path beginning with "/", non-empty content type. Stores the
  // method upper-cased (ASCII letters).
  DirectTransportMessageContext(std::string method, std::string path, std::string contentType,
                                std::uint64_t sequenceNumber);

  // The fields exactly as a peer sent them: no checks, no upper-casing. Envelope decoders check what
  // they need themselves.
  static DirectTransportMessageContext asReceived(std::string method, std::string path, std::string contentType,
                                                  std::uint64_t sequenceNumber);

  // "<method> <path> <contentType>#<sequenceNumber>", as error messages show a context.
  std::string description() const;

  friend bool operator==(const DirectTransportMessageContext&, const DirectTransportMessageContext&) = default;

 private:
  struct Unchecked {};
  DirectTransportMessageContext(Unchecked, std::string method, std::string path, std::string contentType,
                                std::uint64_t sequenceNumber);
};

// ASCII upper-casing, as HTTP methods are compared.
std::string uppercasedMethod(std::string method);

// {"method", "path", "contentType", "sequenceNumber"}, all required; decoding checks nothing else.
JsonValue encodeJson(const DirectTransportMessageContext& context, const JsonFormat& format);
DirectTransportMessageContext decodeJson(const JsonReader& reader, JsonTag<DirectTransportMessageContext>);

}  // namespace kestrova
