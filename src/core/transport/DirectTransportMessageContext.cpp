/*
 * Builds, prints and serialises the context value. The public constructor upper-cases the method
 * and checks the fields, while asReceived does neither; both end in the Unchecked constructor,
 * which only stores. JSON decoding goes through asReceived, so a decoded context may hold values
 * that the public constructor refuses.
 */
#include "core/transport/DirectTransportMessageContext.h"

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

// Works on its own copy and changes only the bytes a to z, whatever the locale: "pAtch" becomes
// "PATCH", while digits, hyphens and non-ASCII bytes stay.
std::string uppercasedMethod(std::string method) {
  for (char& character : method) {
    if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
  }
  return method;
}

// The tag argument keeps this overload apart from the public one, which takes the same four
// fields.
DirectTransportMessageContext::DirectTransportMessageContext(Unchecked, std::string method_, std::string path_,
                                                             std::string contentType_, std::uint64_t sequenceNumber_)
    : method(std::move(method_)),
      path(std::move(path_)),
      contentType(std::move(contentType_)),
      sequenceNumber(sequenceNumber_) {}

DirectTransportMessageContext::DirectTransportMessageContext(std::string method_, std::string path_,
                                                             std::string contentType_, std::uint64_t sequenceNumber_)
    : DirectTransportMessageContext(Unchecked{}, uppercasedMethod(std::move(method_)), std::move(path_),
                                    std::move(contentType_), sequenceNumber_) {
  // The checks run after the delegated constructor has filled the members, so they read the stored
  // values and not the moved-from parameters.
  KESTROVA_PRECONDITION(!method.empty(), "a message context needs a method");
  // An empty path fails here too.
  KESTROVA_PRECONDITION(path.starts_with('/'), "a message context path begins with /");
  KESTROVA_PRECONDITION(!contentType.empty(), "a message context needs a content type");
}

DirectTransportMessageContext DirectTransportMessageContext::asReceived(std::string method, std::string path,
                                                                        std::string contentType,
                                                                        std::uint64_t sequenceNumber) {
  return DirectTransportMessageContext(Unchecked{}, std::move(method), std::move(path), std::move(contentType),
                                       sequenceNumber);
}

std::string DirectTransportMessageContext::description() const {
  return method + " " + path + " " + contentType + "#" + std::to_string(sequenceNumber);
}

JsonValue encodeJson(const DirectTransportMessageContext& context, const JsonFormat& format) {
  // With a format that does not sort keys, the order of these calls is the order of the members in
  // the text.
  return JsonObjectBuilder(format)
      .add("method", context.method)
      .add("path", context.path)
      .add("contentType", context.contentType)
      .add("sequenceNumber", context.sequenceNumber)
      .build();
}

DirectTransportMessageContext decodeJson(const JsonReader& reader, JsonTag<DirectTransportMessageContext>) {
  auto method = reader.decode<std::string>("method");
  auto path = reader.decode<std::string>("path");
  auto contentType = reader.decode<std::string>("contentType");
  const auto sequenceNumber = reader.decode<std::uint64_t>("sequenceNumber");
  // A peer's odd values, such as an empty method, thus become a context instead of tripping a
  // precondition.
  return DirectTransportMessageContext::asReceived(std::move(method), std::move(path), std::move(contentType),
                                                   sequenceNumber);
}

}  // namespace kestrova
