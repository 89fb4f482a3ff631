/*
 * Turns paths into file URIs and asks the desktop's file manager to show them. Each showItems call
 * opens its own session bus connection, packs the URIs into one message, waits for the reply and
 * releases everything before it returns. In a build without KESTROVA_HAVE_SYSTEMD only fileURI
 * does any work.
 */
#include "platform/desktop/FileManagerBus.h"

#ifdef KESTROVA_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

#include <memory>

namespace kestrova {

std::string FileManagerBus::fileURI(const std::filesystem::path& absolutePath) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char character : absolutePath.string()) {
    // Unsigned, so that bytes from 0x80 up give a digit index of 0 to 15 below. A space becomes
    // %20, and a two-byte UTF-8 letter becomes two escapes.
    const auto byte = static_cast<unsigned char>(character);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (kept) {
      uri += character;
    } else {
      uri += '%';
      uri += hexDigits[byte >> 4];
      uri += hexDigits[byte & 0xf];
    }
  }
  return uri;
}

#ifdef KESTROVA_HAVE_SYSTEMD

namespace {

struct BusRelease {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

}  // namespace

bool FileManagerBus::showItems(const std::vector<std::filesystem::path>& items) {
  sd_bus* rawBus = nullptr;
  if (sd_bus_open_user(&rawBus) < 0) return false;
  // Declared before the message, so it is destroyed after it.
  std::unique_ptr<sd_bus, BusRelease> bus(rawBus);
  // A file manager that hangs must not hold up the tray.
  sd_bus_set_method_call_timeout(bus.get(), 2'000'000);

  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1", "ShowItems") < 0) {
    return false;
  }
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(rawCall, &sd_bus_message_unref);
  // The call takes an array of strings, then one string. Once a step fails, built stays false and
  // the later steps are skipped.
  bool built = sd_bus_message_open_container(call.get(), 'a', "s") >= 0;
  for (const auto& item : items) {
    built = built && sd_bus_message_append(call.get(), "s", fileURI(item).c_str()) >= 0;
  }
  built = built && sd_bus_message_close_container(call.get()) >= 0;
  built = built && sd_bus_message_append(call.get(), "s", "") >= 0;  // no startup notification id
  if (!built) return false;

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call(bus.get(), call.get(), 0, &error, &reply);
  // Error and reply are released on both outcomes; a reply still null after a failed call is
  // accepted.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return result >= 0;
}

#else

bool FileManagerBus::showItems(const std::vector<std::filesystem::path>&) { return false; }

#endif

}  // namespace kestrova
