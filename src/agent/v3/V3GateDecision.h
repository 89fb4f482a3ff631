#pragma once

#include <optional>
#include <string>

#include "core/v3/V3Error.h"

namespace kestrova {

// What the transport gate decides for one request: refuse it with a plain-text HTTP answer, fail
// it with a V3 error answered inside the normal envelope, or let it proceed to the dispatcher.
struct V3GateDecision {
  enum class Kind { refuse, fail, proceed };

  Kind kind = Kind::proceed;
  int status = 0;                // refuse: the HTTP status
  std::string reason;            // refuse: its reason phrase
  std::string body;              // refuse: the plain-text body
  std::optional<V3Error> error;  // fail: the error to answer

  static V3GateDecision refuse(int status, std::string reason, std::string body) {
    return {Kind::refuse, status, std::move(reason), std::move(body), std::nullopt};
  }
  static V3GateDecision fail(V3Error error) { return {Kind::fail, 0, {}, {}, std::move(error)}; }
  static V3GateDecision proceed() { return {}; }

  friend bool operator==(const V3GateDecision&, const V3GateDecision&) = default;
};

}  // namespace kestrova
