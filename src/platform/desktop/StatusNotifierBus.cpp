/*
 * Tells whether tray icons have somewhere to appear, through two questions on a fresh session bus
 * connection. The bus daemon is asked first whether the watcher's name has an owner, and only then
 * is the watcher asked for its property.
 */
#include "platform/desktop/StatusNotifierBus.h"

#ifdef KESTROVA_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

#include <memory>

namespace kestrova {

#ifdef KESTROVA_HAVE_SYSTEMD

namespace {

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

struct WatcherBusRelease {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

bool StatusNotifierBus::hostRegistered() {
  sd_bus* rawBus = nullptr;
  if (sd_bus_open_user(&rawBus) < 0) return false;
  std::unique_ptr<sd_bus, WatcherBusRelease> bus(rawBus);
  // Asked again every few seconds from the tray's event loop: a hung bus must not hold it up.
  sd_bus_set_method_call_timeout(bus.get(), 500'000);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  // This question has to come first: a failed property read counts as yes at the end, so without
  // it a missing watcher would look like a working one.
  const int asked = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", &error, &reply, "s", watcherName);
  const bool answered = asked >= 0 && sd_bus_message_read(reply, "b", &owned) >= 0;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (!answered || owned == 0) return false;

  int registered = 0;
  const int read = sd_bus_get_property_trivial(bus.get(), watcherName, "/StatusNotifierWatcher", watcherName,
                                               "IsStatusNotifierHostRegistered", &error, 'b', &registered);
  // Freeing also resets the error, which is why the same variable could serve both calls.
  sd_bus_error_free(&error);
  return read < 0 || registered != 0;
}

#else

bool StatusNotifierBus::hostRegistered() { return false; }

#endif

}  // namespace kestrova
