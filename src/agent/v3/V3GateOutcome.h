#pragma once

#include <string>

namespace kestrova {

// The verdict of the transport rules without the disk test: refuse with a status and plain-text
// body, or accept.
struct V3GateOutcome {
  enum class Kind { refuse, accept };

  Kind kind = Kind::accept;
  int status = 0;    // refuse only
  std::string body;  // refuse only

  static V3GateOutcome refuse(int status, std::string_view body) { return {Kind::refuse, status, std::string(body)}; }
  static V3GateOutcome accept() { return {}; }

  friend bool operator==(const V3GateOutcome&, const V3GateOutcome&) = default;
};

}  // namespace kestrova
