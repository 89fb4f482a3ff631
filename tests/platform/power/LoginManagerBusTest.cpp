// The sd-bus side of LoginManager against a logind stand-in on a private bus of a dbus-daemon
// started by the test. Skipped where there is no dbus-daemon or no sd-bus.

#include <gtest/gtest.h>

#if __has_include(<systemd/sd-bus.h>)

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/power/LoginManager.h"
#include "platform/power/PowerError.h"
#include "support/Eventually.h"
#include "support/PrivateSessionBus.h"

namespace kestrova {
namespace login_manager_bus_test {

using namespace std::chrono_literals;

// logind's manager object as far as the agent uses it: Inhibit hands out one end of a pipe (the
// stand-in keeps the other, to see it closed) and PrepareForSleep is emitted on request. All bus
// work happens on the stand-in's own thread.
class LogindStandIn {
 public:
  explicit LogindStandIn(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ready_ = sd_bus_start(bus_) >= 0 &&
             sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      kVtable, this) >= 0 &&
             sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~LogindStandIn() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }

  void emitPrepareForSleep(bool sleeping) {
    std::lock_guard guard(lock_);
    signals_.push_back(sleeping);
  }

  struct Lock {
    std::string what, who, why, mode;
    int farEnd;
  };
  std::vector<Lock> locks() {
    std::lock_guard guard(lock_);
    return locks_;
  }
  static bool isOpen(int farEnd) {
    pollfd descriptor{farEnd, POLLIN, 0};
    return ::poll(&descriptor, 1, 0) == 0;
  }

 private:
  static int inhibit(sd_bus_message* call, void* context, sd_bus_error*) {
    auto& self = *static_cast<LogindStandIn*>(context);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
      // Recorded before the reply goes out, so the caller never looks before the lock is listed.
      std::lock_guard guard(self.lock_);
      self.locks_.push_back({what, who, why, mode, ends[0]});
    }
    const int replied = sd_bus_reply_method_return(call, "h", ends[1]);  // the reply sends a copy
    ::close(ends[1]);
    return replied;
  }

  void serve() {
    while (!stop_) {
      std::deque<bool> pending;
      {
        std::lock_guard guard(lock_);
        pending.swap(signals_);
      }
      for (bool sleeping : pending) {
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           static_cast<int>(sleeping));
      }
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_wait(bus_, 10'000);
    }
    std::lock_guard guard(lock_);
    for (const auto& lock : locks_) ::close(lock.farEnd);
  }

  static const sd_bus_vtable kVtable[];

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::deque<bool> signals_;
  std::vector<Lock> locks_;
  std::thread thread_;
};

const sd_bus_vtable LogindStandIn::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &LogindStandIn::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

TEST(LoginManagerOverABus, InhibitsAndFollowsPrepareForSleep) {
  testing::PrivateSessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";

  try {
    LoginManager::atAddress(bus.address());
    ADD_FAILURE() << "connected although no logind owns its name";
  } catch (const PowerError& error) {
    EXPECT_EQ(error.errorCase(), PowerError::Case::unavailable);
    EXPECT_STREQ(error.what(), "logind unavailable: no logind on the bus");
  }

  LogindStandIn logind(bus.address());
  ASSERT_TRUE(logind.ready());
  const auto manager = LoginManager::atAddress(bus.address());

  FileDescriptor lock = manager->inhibit("idle", "Kestrova", "serving", "block");
  ASSERT_TRUE(lock.valid());
  auto locks = logind.locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].what + "|" + locks[0].who + "|" + locks[0].why + "|" + locks[0].mode, "idle|Kestrova|serving|block");
  EXPECT_TRUE(LogindStandIn::isOpen(locks[0].farEnd));
  lock.reset();
  // The stand-in drops its own copy of the write end just after replying, so allow it a moment.
  EXPECT_TRUE(testing::eventually([&] { return !LogindStandIn::isOpen(locks[0].farEnd); }))
      << "not released by closing, as logind expects";

  std::mutex received;
  std::condition_variable arrived;
  std::vector<bool> signals;
  int witnessed = 0;
  auto subscription = manager->onPrepareForSleep([&](bool sleeping) {
    std::lock_guard guard(received);
    signals.push_back(sleeping);
    arrived.notify_all();
  });
  logind.emitPrepareForSleep(true);
  logind.emitPrepareForSleep(false);
  std::unique_lock guard(received);
  EXPECT_TRUE(arrived.wait_for(guard, 5s, [&] { return signals.size() == 2; }));
  EXPECT_EQ(signals, (std::vector<bool>{true, false}));
  guard.unlock();

  subscription.reset();
  // A second subscription shows when the next signal has been delivered.
  auto witness = manager->onPrepareForSleep([&](bool) {
    std::lock_guard witnessGuard(received);
    ++witnessed;
    arrived.notify_all();
  });
  logind.emitPrepareForSleep(true);
  guard.lock();
  ASSERT_TRUE(arrived.wait_for(guard, 5s, [&] { return witnessed == 1; }));
  EXPECT_EQ(signals.size(), 2u);  // nothing after the subscription ended
}

}  // namespace login_manager_bus_test
}  // namespace kestrova

#endif
