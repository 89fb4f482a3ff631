#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrova {

class LoginManager;

// The one thing that keeps the machine from idle-sleeping. Called under the controller's lock,
// never concurrently.
class AgentIdleInhibitor {
 public:
  virtual ~AgentIdleInhibitor() = default;
  // Takes the inhibitor lock unless held; nothing on success (or when already held), else the error.
  virtual std::optional<std::string> acquire(const std::string& reason) = 0;
  // Gives a held lock back; nothing otherwise.
  virtual void release() = 0;

  // logind's "idle" inhibitor in "block" mode, held as the lock's descriptor and released by
  // closing it (also when the inhibitor is dropped). `connect` is asked for logind on every
  // acquisition until it answers, so a bus that appears later is found; its failure text becomes
  // the acquisition error.
  static std::unique_ptr<AgentIdleInhibitor> logindIdleInhibitor(
      std::function<std::unique_ptr<LoginManager>()> connect);
};

}  // namespace kestrova
