#include "agent/menubar/tray/MenuBarSingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace kestrova {

namespace {

constexpr const char* lockName = "kestrova-tray.lock";
constexpr const char* socketName = "kestrova-tray.socket";

// The socket's address; none when the path does not fit.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A folder of this user's alone: made 0700 when missing; refused when another user owns it or it
// is not a folder (a link planted in the temporary folder, say).
bool ownFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);  // an existing folder keeps its mode
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::getuid();
}

}  // namespace

std::filesystem::path MenuBarSingleInstance::runtimeFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') return runtime;
  return std::filesystem::temp_directory_path() / ("kestrova-tray-" + std::to_string(::getuid()));
}

MenuBarSingleInstance::MenuBarSingleInstance(int lockFile, int listener, std::filesystem::path socketPath)
    : lockFile_(lockFile), listener_(listener), socketPath_(std::move(socketPath)) {}

MenuBarSingleInstance::~MenuBarSingleInstance() {
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(socketPath_.c_str());
  }
  // Closing the lock file releases the lock; the file stays for the next start.
  if (lockFile_ >= 0) ::close(lockFile_);
}

std::unique_ptr<MenuBarSingleInstance> MenuBarSingleInstance::claim(const std::filesystem::path& folder) {
  const auto alone = [] { return std::unique_ptr<MenuBarSingleInstance>(new MenuBarSingleInstance(-1, -1, {})); };
  if (!ownFolder(folder)) return alone();
  const int lockFile = ::open((folder / lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFile < 0) return alone();
  if (::flock(lockFile, LOCK_EX | LOCK_NB) != 0) {
    const bool taken = errno == EWOULDBLOCK;
    ::close(lockFile);
    return taken ? nullptr : alone();
  }
  // Holding the lock, this process alone may replace a socket file a killed tray left behind.
  const std::filesystem::path socketPath = folder / socketName;
  ::unlink(socketPath.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const auto address = socketAddress(socketPath);
  if (listener >= 0 && (!address || ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
                        ::listen(listener, 8) != 0)) {
    ::close(listener);
    listener = -1;
  }
  return std::unique_ptr<MenuBarSingleInstance>(new MenuBarSingleInstance(lockFile, listener, socketPath));
}

bool MenuBarSingleInstance::bringForward(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
  const auto address = socketAddress(folder / socketName);
  if (!address) return false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return false;
    const bool connected = ::connect(connection, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    ::close(connection);
    if (connected) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void MenuBarSingleInstance::listen(QObject& context, std::function<void()> onRequest) {
  if (listener_ < 0 || listening_) return;
  listening_ = true;
  auto* notifier = new QSocketNotifier(listener_, QSocketNotifier::Read, &context);
  QObject::connect(notifier, &QSocketNotifier::activated, &context, [listener = listener_, onRequest = std::move(onRequest)] {
    // The connection itself is the request: nothing is read from it.
    int connection = -1;
    while ((connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      ::close(connection);
      onRequest();
    }
  });
}

}  // namespace kestrova
