#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "phone/connectivity/NetworkPathSource.h"
#include "platform/time/Clock.h"
#include "platform/time/Semaphore.h"

namespace kestrova {

// The mechanism shared by every path source: the latest snapshot, its generation, observers and
// first-path waiters, all behind one lock that is never held while calling out.
class NetworkPathSourceBase : public NetworkPathSource {
 public:
  // `clock` times firstPath(); it must outlive the source.
  explicit NetworkPathSourceBase(const Clock& clock = SystemClock::shared());
  ~NetworkPathSourceBase() override;
  NetworkPathSourceBase(const NetworkPathSourceBase&) = delete;
  NetworkPathSourceBase& operator=(const NetworkPathSourceBase&) = delete;

  std::optional<NetworkPathSnapshot> current() const override;
  std::optional<NetworkPathSnapshot> firstPath(std::chrono::duration<double> timeout) override;
  Uuid addObserver(Observer observer) override;
  void removeObserver(const Uuid& id) override;

 protected:
  // The only way a snapshot enters the source. Four facts equal to the latest ones change nothing
  // (no generation step, no call-out). Otherwise the generation advances by one, every waiter is
  // woken, then every observer registered at that moment is called on this thread.
  void publish(bool isSatisfied, const std::string& identity, bool isExpensive, bool isConstrained);

 private:
  const Clock& clock_;
  mutable std::mutex lock_;
  std::optional<NetworkPathSnapshot> latest_;
  std::unordered_map<Uuid, Observer> observers_;
  // A waiter owns its semaphore jointly with a publication that may signal it after it stopped waiting.
  std::unordered_map<Uuid, std::shared_ptr<Semaphore>> waiters_;
  std::uint64_t generation_ = 0;
};

}  // namespace kestrova
