#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "phone/connectivity/NetworkPathSnapshot.h"
#include "platform/encoding/Uuid.h"

namespace kestrova {

// One view of the device's network path, shared across threads: is it online, is it expensive,
// and which network is it (so that a route that won on one network is not assumed on another).
class NetworkPathSource {
 public:
  using Observer = std::function<void(const NetworkPathSnapshot&)>;

  virtual ~NetworkPathSource() = default;

  // The latest published snapshot; nothing before the first publication.
  virtual std::optional<NetworkPathSnapshot> current() const = 0;

  // The latest snapshot at once when there is one; otherwise blocks until the first publication
  // or until `timeout` has passed on the source's clock (a negative one counts as zero), then
  // answers whatever is latest by then. Never fails.
  virtual std::optional<NetworkPathSnapshot> firstPath(std::chrono::duration<double> timeout) = 0;

  // Registers `observer` for later publications (it is not called with the current snapshot). It
  // runs on the publishing thread after the source's lock is released, so it may call back in.
  virtual Uuid addObserver(Observer observer) = 0;
  // An unknown id is ignored. A publication already calling out may still reach the observer once.
  virtual void removeObserver(const Uuid& id) = 0;
};

}  // namespace kestrova
