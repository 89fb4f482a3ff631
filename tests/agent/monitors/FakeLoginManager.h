#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/power/LoginManager.h"
#include "platform/power/PowerError.h"

namespace kestrova {

// logind in memory: each inhibitor lock is a pipe whose far end the fake keeps, so a test can see
// whether the lock is still held; PrepareForSleep is emitted by the test on its own thread.
class FakeLoginManager final : public LoginManager {
 public:
  struct Request {
    std::string what, who, why, mode;
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Inhibition {
    Request request;
    FileDescriptor farEnd;
    // Held while the descriptor handed out is open: its pipe then shows no hang-up.
    bool held() const {
      pollfd descriptor{farEnd.get(), POLLIN, 0};
      return ::poll(&descriptor, 1, 0) == 0;
    }
  };

  FileDescriptor inhibit(const std::string& what, const std::string& who, const std::string& why,
                         const std::string& mode) override {
    if (refuseInhibit) throw PowerError::callFailed("Inhibit(" + what + ")", "Access denied");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw PowerError::callFailed("Inhibit(" + what + ")", "no pipe");
    inhibitions.push_back({{what, who, why, mode}, FileDescriptor(ends[0])});
    return FileDescriptor(ends[1]);
  }

  std::unique_ptr<Subscription> onPrepareForSleep(std::function<void(bool)> handler) override {
    if (refuseSubscription) throw PowerError::callFailed("AddMatch(PrepareForSleep)", "Access denied");
    ++subscriptions;
    handler_ = std::move(handler);
    return std::make_unique<Unsubscriber>(*this);
  }

  void emitPrepareForSleep(bool sleeping) {
    if (handler_) handler_(sleeping);
  }

  // The lock of the given kind taken last, or nullptr.
  const Inhibition* latest(const std::string& what) const {
    for (auto it = inhibitions.rbegin(); it != inhibitions.rend(); ++it) {
      if (it->request.what == what) return &*it;
    }
    return nullptr;
  }

  std::vector<Inhibition> inhibitions;
  int subscriptions = 0;
  bool refuseInhibit = false;
  bool refuseSubscription = false;

 private:
  struct Unsubscriber final : Subscription {
    explicit Unsubscriber(FakeLoginManager& owner) : manager(owner) {}
    ~Unsubscriber() override { manager.handler_ = nullptr; }
    FakeLoginManager& manager;
  };
  std::function<void(bool)> handler_;
};

}  // namespace kestrova
