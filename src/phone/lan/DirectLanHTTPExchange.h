#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phone/lan/DirectLanServerTrustPolicy.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// One HTTP request of the phone-side clients. Header names keep the caller's case; setting a
// header replaces one of the same name in any case.
struct DirectLanURLRequest {
  std::string url;
  std::string httpMethod = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes httpBody;
  double timeoutInterval = 60;       // seconds, for the whole exchange
  bool ignoresLocalCacheData = false;  // nothing here caches; kept so callers can say what they mean
  // Linux has no notion of expensive or constrained links: the flags travel with the request and
  // tell pooled sessions apart, nothing more.
  bool allowsExpensiveNetworkAccess = true;
  bool allowsConstrainedNetworkAccess = true;
  // Asked to stop: a loader gives up with URLError(cancelled) at its next wait.
  std::stop_token stopToken;

  void setValue(std::string_view name, std::string value);
  std::optional<std::string> value(std::string_view name) const;
};

// The final answer's head: never an interim 1xx.
struct DirectLanHTTPResponse {
  std::string url;
  int statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name in any case.
  std::optional<std::string> value(std::string_view name) const;
  // That header as a signed 64-bit decimal ("+" or "-" allowed), blanks at both ends ignored;
  // nothing when it is missing, empty, holds anything else or overflows.
  std::optional<std::int64_t> integerHeaderValue(std::string_view name) const;
};

struct DirectLanLoadedResponse {
  Bytes body;
  DirectLanHTTPResponse response;
};

// A loader of whole answers: sends the request (its body included) and returns the answer, or
// throws URLError for a connection, TLS, pin or time-out failure. Any status is an answer.
using DirectLanDataLoader = std::function<DirectLanLoadedResponse(const DirectLanURLRequest& request)>;

}  // namespace kestrova
