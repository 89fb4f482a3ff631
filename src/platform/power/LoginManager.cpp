/*
 * Talks to logind over sd-bus to take inhibitor locks and to pass on its sleep and resume signals;
 * a build without KESTROVA_HAVE_SYSTEMD gets factories that only throw. The manager keeps one
 * connection for inhibit(), guarded by a mutex, and opens another for each subscription. A
 * subscription sets up its match in its constructor, then leaves the connection to its own thread.
 * That thread polls the bus together with an eventfd, which the destructor writes to end it.
 */
#include "platform/power/LoginManager.h"

#include "platform/power/PowerError.h"

#ifdef KESTROVA_HAVE_SYSTEMD

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrova {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kObjectPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

struct BusRelease {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;

// Frees an sd-bus error and reply on every road out of a call.
struct CallResult {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~CallResult() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  // Prefers the bus error's message, then its name. A failure that filled in neither is described
  // from `result`, which sd-bus returns as a negative errno, hence the sign change.
  std::string describe(int result) const {
    if (error.message != nullptr) return error.message;
    if (error.name != nullptr) return error.name;
    return std::strerror(-result);
  }
};

// Opens the system bus, or the bus at `address` when one is given. Each step of the second road
// runs only if the one before succeeded, so `result` holds the first failure.
Bus openBus(const std::optional<std::string>& address) {
  sd_bus* bus = nullptr;
  int result = 0;
  if (!address) {
    result = sd_bus_open_system(&bus);
  } else {
    result = sd_bus_new(&bus);
    if (result >= 0) result = sd_bus_set_address(bus, address->c_str());
    // Has sd_bus_start() say Hello to the bus daemon, which assigns the connection its unique
    // name; without it the connection would be treated as a direct peer link.
    if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0) result = sd_bus_start(bus);
  }
  if (result < 0) {
    // No Bus owns the pointer yet, so it is released by hand; sd_bus_unref() accepts null.
    sd_bus_unref(bus);
    throw PowerError::unavailable(std::string("no system bus (") + std::strerror(-result) + ")");
  }
  return Bus(bus);
}

// The unique name that owns logind's well-known name now; nothing when no one does.
std::optional<std::string> ownerOfLogind(sd_bus* bus) {
  CallResult call;
  const int result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetNameOwner", &call.error, &call.reply, "s", kService);
  if (result < 0) return std::nullopt;
  const char* owner = nullptr;
  if (sd_bus_message_read(call.reply, "s", &owner) < 0 || owner == nullptr) return std::nullopt;
  // Copied because `owner` points into the reply, which `call` frees on return.
  return std::string(owner);
}

// Owns one connection, one match and one thread. The constructor starts the thread last, once all
// it uses is in place, and the destructor joins it before releasing the slot and the bus, so the
// two threads never use the connection at once.
class SdBusSubscription final : public LoginManager::Subscription {
 public:
  SdBusSubscription(Bus bus, std::function<void(bool)> handler) : bus_(std::move(bus)), handler_(std::move(handler)) {
    owner_ = ownerOfLogind(bus_.get());
    const int result = sd_bus_match_signal(bus_.get(), &slot_, kService, kObjectPath, kManagerInterface,
                                           "PrepareForSleep", &SdBusSubscription::onSignal, this);
    if (result < 0) throw PowerError::callFailed("AddMatch(PrepareForSleep)", std::strerror(-result));
    stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.valid()) {
      sd_bus_slot_unref(slot_);
      throw PowerError::callFailed("subscription", std::strerror(errno));
    }
    thread_ = std::thread([this] { run(); });
  }

  // The eventfd stays readable once written, so a stop requested before the thread reaches poll()
  // is not lost. The join waits for a running handler to return, so a subscription must not be
  // dropped from inside its own handler: a thread cannot join itself.
  ~SdBusSubscription() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
  }

 private:
  static int onSignal(sd_bus_message* message, void* context, sd_bus_error*) {
    auto& self = *static_cast<SdBusSubscription*>(context);
    // A signal addressed to us directly needs no match rule; only logind's own is believed.
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr) return 0;
    // An empty owner_ differs from every sender, so a logind that was absent at construction is
    // looked up here too. The lookup costs a bus round trip and is made only when the sender does
    // not match the remembered name.
    if (self.owner_ != sender) {
      self.owner_ = ownerOfLogind(self.bus_.get());  // logind may have restarted
      if (self.owner_ != sender) return 0;
    }
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    self.handler_(sleeping != 0);
    return 0;
  }

  void run() {
    for (;;) {
      int processed = 0;
      // Drained before polling, because messages sd-bus has already read into its own queue, for
      // example during the constructor's calls, no longer make the socket readable.
      while ((processed = sd_bus_process(bus_.get(), nullptr)) > 0) {
      }
      if (processed < 0) return;  // the connection is gone
      const int busEvents = sd_bus_get_events(bus_.get());
      if (busEvents < 0) return;
      pollfd descriptors[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(busEvents), 0},
                               {stop_.get(), POLLIN, 0}};
      // After an interrupted poll() both revents are still the zeros set above, so the loop simply
      // goes round again.
      if (::poll(descriptors, 2, timeoutMilliseconds()) < 0 && errno != EINTR) return;
      if (descriptors[1].revents) return;
    }
  }

  // Converts sd-bus's absolute CLOCK_MONOTONIC deadline in microseconds into poll()'s relative
  // milliseconds; -1 waits without limit. Rounding up avoids waking early and spinning: 1,500
  // microseconds left gives (1500 + 999) / 1000 = 2 ms. The cap of 60,000 ms keeps the value
  // within int, and the loop recomputes it after each wake.
  int timeoutMilliseconds() const {
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus_.get(), &deadline) < 0 || deadline == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowMicroseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (deadline <= nowMicroseconds) return 0;
    return static_cast<int>(std::min<std::uint64_t>((deadline - nowMicroseconds + 999) / 1000, 60'000));
  }

  Bus bus_;
  const std::function<void(bool)> handler_;
  std::optional<std::string> owner_;  // the subscription thread's alone once it runs
  sd_bus_slot* slot_ = nullptr;
  FileDescriptor stop_;
  std::thread thread_;
};

// Looks for logind's owner at construction, so a bus without logind fails there rather than at the
// first lock. The address is kept so that each subscription can open its own connection to the
// same bus.
class SdBusLoginManager final : public LoginManager {
 public:
  explicit SdBusLoginManager(std::optional<std::string> address) : address_(std::move(address)) {
    bus_ = openBus(address_);
    if (!ownerOfLogind(bus_.get())) throw PowerError::unavailable("no logind on the bus");
  }

  FileDescriptor inhibit(const std::string& what, const std::string& who, const std::string& why,
                         const std::string& mode) override {
    std::lock_guard guard(lock_);  // an sd-bus connection serves one thread at a time
    CallResult call;
    const int result = sd_bus_call_method(bus_.get(), kService, kObjectPath, kManagerInterface, "Inhibit", &call.error,
                                          &call.reply, "ssss", what.c_str(), who.c_str(), why.c_str(), mode.c_str());
    if (result < 0) throw PowerError::callFailed("Inhibit(" + what + ")", call.describe(result));
    // Only borrowed from the reply. The duplicate is close-on-exec, so a program started later
    // cannot keep the lock alive, and is numbered 3 or higher, clear of the standard streams.
    int lent = -1;
    const int read = sd_bus_message_read(call.reply, "h", &lent);
    if (read < 0) throw PowerError::callFailed("Inhibit(" + what + ")", std::strerror(-read));
    // The reply owns its descriptor; the lock must outlive the reply.
    FileDescriptor held(::fcntl(lent, F_DUPFD_CLOEXEC, 3));
    if (!held.valid()) throw PowerError::callFailed("Inhibit(" + what + ")", std::strerror(errno));
    return held;
  }

  std::unique_ptr<Subscription> onPrepareForSleep(std::function<void(bool)> handler) override {
    // Its own connection, so the subscription thread never shares one with inhibit().
    return std::make_unique<SdBusSubscription>(openBus(address_), std::move(handler));
  }

 private:
  const std::optional<std::string> address_;
  std::mutex lock_;
  Bus bus_;
};

}  // namespace

std::unique_ptr<LoginManager> LoginManager::system() { return std::make_unique<SdBusLoginManager>(std::nullopt); }

std::unique_ptr<LoginManager> LoginManager::atAddress(const std::string& address) {
  return std::make_unique<SdBusLoginManager>(address);
}

}  // namespace kestrova

#else

namespace kestrova {

std::unique_ptr<LoginManager> LoginManager::system() { throw PowerError::unavailable("this build has no sd-bus"); }

std::unique_ptr<LoginManager> LoginManager::atAddress(const std::string&) {
  throw PowerError::unavailable("this build has no sd-bus");
}

}  // namespace kestrova

#endif
