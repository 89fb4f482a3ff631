#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/files/FileDescriptor.h"

namespace kestrova {

// The parts of logind's manager object the agent uses: inhibitor locks and the PrepareForSleep
// signal. A seam, so the agent's sleep and idle logic can be tested without a system bus.
class LoginManager {
 public:
  virtual ~LoginManager() = default;

  // A subscription lasts until the object is dropped; no call reaches the handler afterwards.
  class Subscription {
   public:
    virtual ~Subscription() = default;
  };

  // Takes an inhibitor lock ("idle", "sleep", ...; mode "block" or "delay"), held for as long as
  // the returned descriptor stays open. Thread-safe. Throws PowerError(callFailed).
  virtual FileDescriptor inhibit(const std::string& what, const std::string& who, const std::string& why,
                                 const std::string& mode) = 0;

  // Calls `handler` with PrepareForSleep's argument, true when the system is about to sleep and
  // false once it has resumed, on a thread of the subscription's own, one signal at a time. Only
  // signals sent by logind itself are passed on. Throws PowerError.
  virtual std::unique_ptr<Subscription> onPrepareForSleep(std::function<void(bool sleeping)> handler) = 0;

  // logind on the system bus. Throws PowerError(unavailable) when there is no system bus (as in
  // most containers) or this build has no sd-bus.
  static std::unique_ptr<LoginManager> system();
  // The same over another bus (tests run a private one); `address` in D-Bus address form.
  static std::unique_ptr<LoginManager> atAddress(const std::string& address);
};

}  // namespace kestrova
