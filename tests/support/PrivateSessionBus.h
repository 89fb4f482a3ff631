#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace kestrova::testing {

// A session bus of its own: dbus-daemon on a socket in a temporary folder, for the life of the
// object, open to every sender and owner. Tests give its address to the code or process under test
// in place of the user's session bus.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::filesystem::path socket = folder_ / "bus";
    std::ofstream(folder_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::string config = "--config-file=" + (folder_ / "bus.conf").string();
    std::string name = "dbus-daemon", noFork = "--nofork";
    char* argv[] = {name.data(), config.data(), noFork.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      daemon_ = 0;
      return;
    }
    // The socket's name appears when the daemon binds it, a moment before it listens: a client in
    // that moment is refused, so the bus counts as up once a connection is taken.
    if (eventually([&] { return accepts(socket); })) address_ = "unix:path=" + socket.string();
  }
  ~PrivateSessionBus() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }  // empty when no daemon runs

 private:
  static bool accepts(const std::filesystem::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return connected;
  }

  TemporaryFolder folder_;
  pid_t daemon_ = 0;
  std::string address_;
};

}  // namespace kestrova::testing
