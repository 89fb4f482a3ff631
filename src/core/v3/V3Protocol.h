#pragma once

#include <string_view>

#include "core/v3/V3Error.h"
#include "core/v3/V3WireFormatError.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/Json.h"

namespace kestrova {

// Constants of the V3 protocol and the one JSON form of every V3 body: UTF-8, compact, sorted keys,
// bare "/", standard base64 data, ISO-8601 whole-second UTC dates, absent optionals left out.
class V3Protocol {
 public:
  static constexpr int version = 1;
  static constexpr int minimumClientProtocol = 1;
  static constexpr std::string_view pathPrefix = "/kestrova/v3/";
  static constexpr std::string_view statusCapabilityKey = "lazyEnumeration";
  static constexpr int statusCapabilityValue = 1;

  // The settings of every V3 body. A fresh value each call: nothing is shared between callers.
  static JsonFormat makeEncoder() { return JsonFormat{}; }
  static JsonFormat makeDecoder() { return JsonFormat{}; }

  template <class T>
  static Bytes encode(const T& value) {
    return bytesOf(Json::encode(value, makeEncoder()));
  }

  // Raises JsonError or V3WireFormatError (or a V3Error a body raises) unchanged.
  template <class T>
  static T decode(ByteView bytes) {
    return Json::decode<T>(viewOf(bytes), makeDecoder());
  }

  // For the server: decodes a request body and raises only V3Error, carrying only the code:
  // malformed anchor -> anchorMalformed, malformed cursor -> cursorInvalid, a V3Error from the body
  // passes unchanged, anything else (not JSON, a missing key, a wrong type, an empty identifier, an
  // unknown enumeration text, a malformed folder version) -> protocolUnsupported.
  template <class T>
  static T decodeRequest(ByteView bytes) {
    try {
      return decode<T>(bytes);
    } catch (const V3Error&) {
      throw;
    } catch (const V3WireFormatError& failure) {
      throw V3Error(codeFor(failure));
    } catch (const std::exception&) {
      throw V3Error(V3ErrorCode::protocolUnsupported);
    }
  }

  static V3ErrorCode codeFor(const V3WireFormatError& failure);
};

}  // namespace kestrova
