#pragma once

#include <string>
#include <variant>

#include "platform/time/Date.h"

namespace kestrova {

// Where pairing a new phone stands. Idle is only the start; Ready, Paired and Failed stay until the
// next request for a code. Equal when case and every payload are.
struct MenuBarPairingState {
  struct Ready {  // the older pairing text, shown without expiry
    std::string payload;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Invite {  // a one-time invitation, followed until it ends
    std::string payload;
    std::string inviteID;
    Date expiresAt;
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  struct Paired {
    std::string deviceName;
    friend bool operator==(const Paired&, const Paired&) = default;
  };
  struct Failed {
    std::string message;  // shown instead of a code
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Loading {
    friend bool operator==(const Loading&, const Loading&) = default;
  };

  std::variant<Ready, Invite, Paired, Failed, Idle, Loading> value = Idle{};

  friend bool operator==(const MenuBarPairingState&, const MenuBarPairingState&) = default;
};

}  // namespace kestrova
