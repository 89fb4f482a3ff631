/*
 * Provides the HTTP origins that relay tests put behind a bridge: the real agent in a child
 * process, and a scripted server on a thread of the test. Both listen on loopback ports chosen by
 * the system and are ready for requests once their constructors return. The agent reads its
 * snapshot from a temporary folder that the test fills, while the scripted server hands its
 * answers out in order, one per connection, and keeps the requests it read. Their destructors wait
 * for the process or thread to end before the resources it uses go away.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace kestrova::testing {

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket() failed, fd is -1 and connect() fails on it too, so this one check covers both.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback listening socket on a port the system picked.
inline int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays zero, which asks the system to pick a free one at bind().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  // Only getsockname() can tell which port was picked; it comes in network byte order.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port nothing listens on right now.
inline int unusedLoopbackPort() {
  int port = 0;
  ::close(listenLoopback(port));
  return port;
}

// The real agent, started as its own process with its plain HTTP listener on 127.0.0.1, a bearer
// token, no roots and no index, so that "/kestrova/v1/snapshot" serves whatever snapshot file the
// test puts in place. Stopped with SIGTERM at the end of the test.
class SpawnedAgent {
 public:
  static constexpr const char* token = "relay-test-token-0123456789";

  SpawnedAgent() {
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(snapshotFolder());
    // The agent reads its token from this file, so it has to exist before the process is started.
    folder_.write("token", token, 0600);
    port_ = unusedLoopbackPort();
    std::vector<std::string> arguments{KESTROVA_AGENT_EXECUTABLE,
                                       "--run",
                                       "--state-dir",
                                       (folder_ / "state").string(),
                                       "--provider-snapshot-dir",
                                       snapshotFolder().string(),
                                       "--enable-lan-api",
                                       "--lan-api-host",
                                       "127.0.0.1",
                                       "--lan-api-port",
                                       std::to_string(port_),
                                       "--lan-api-token-file",
                                       (folder_ / "token").string(),
                                       "--lan-api-allow-bearer",
                                       "--disable-lazy-index",
                                       "--disable-file-events",
                                       "--scan-interval",
                                       "100000"};
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, which must not change or go away before
    // posix_spawn() returns. The null pointer added below marks the end of the list.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // This replaces the test's whole environment, so the agent sees a home inside the temporary
    // folder and not the user's own.
    std::vector<std::string> environment{"HOME=" + (folder_ / "home").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The agent's error output goes to a log in the temporary folder instead of mixing with the
    // test's.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder_ / "agent.log").c_str(), O_WRONLY | O_CREAT, 0600);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself, so errno is not consulted.
    if (spawned != 0) throw std::runtime_error(std::string("cannot start the agent: ") + std::strerror(spawned));
    // A started process is not yet a listening one. A connection that succeeds is the sign that
    // the agent is ready, and each probe is closed at once.
    const bool listening = eventually([this] {
      const int fd = connectLoopback(port_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }, std::chrono::seconds(30));
    if (!listening) throw std::runtime_error("the agent did not start listening on port " + std::to_string(port_));
  }

  // Waits for the process to end after the signal. folder_ is removed only after this body, so the
  // agent never loses its files while running.
  ~SpawnedAgent() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::filesystem::path snapshotFolder() const { return folder_ / "snapshot"; }
  // The path has to stay in step with snapshotFolder(), which the agent was given at its start.
  void serveSnapshot(const std::string& contents) const { folder_.write("snapshot/provider-snapshot.json", contents); }

 private:
  TemporaryFolder folder_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// An HTTP origin of the test's own for answers the agent never gives (redirects, compressed or
// stalled bodies): each connection reads one request and gets the next scripted answer. An answer
// may stop at `holdAt` bytes until release() is called.
class CannedOrigin {
 public:
  struct Answer {
    std::string bytes;
    // The default is larger than any answer, so nothing is held back.
    std::size_t holdAt = std::string::npos;
  };
  struct Request {
    std::string head;
    std::string body;
  };

  // The socket listens before the thread starts, so url() is valid and clients can connect as soon
  // as the constructor returns.
  explicit CannedOrigin(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: release() frees a thread waiting in a held answer, and the shutdown ends a
  // blocked accept. The listener is closed only after the join, so the thread never uses a
  // descriptor that has been closed.
  ~CannedOrigin() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void release() {
    // A promise can be set only once and throws the second time, yet both the test and the
    // destructor may call this.
    std::call_once(releasedOnce_, [this] { released_.set_value(); });
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(lock_);
    return requests_;
  }

 private:
  void serve() {
    // Shared, so that several held answers can wait on it; after release() later ones go out
    // without a pause.
    const std::shared_future<void> released = released_.get_future().share();
    for (const Answer& answer : answers_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Request request = readRequest(fd);
      {
        std::lock_guard lock(lock_);
        // Recorded before the answer is sent, so a client that has its answer will find its
        // request in requests().
        requests_.push_back(std::move(request));
      }
      // With 100 bytes and holdAt 40, 40 bytes go out now and the other 60 after release().
      const std::size_t first = std::min(answer.holdAt, answer.bytes.size());
      (void)!::send(fd, answer.bytes.data(), first, MSG_NOSIGNAL);
      if (first < answer.bytes.size()) {
        released.wait();
        (void)!::send(fd, answer.bytes.data() + first, answer.bytes.size() - first, MSG_NOSIGNAL);
      }
      ::shutdown(fd, SHUT_WR);
      // The shutdown above tells the client that the answer is complete. Reading on until the
      // client closes avoids a reset, which closing with unread input could cause and which might
      // cost the client the end of the answer.
      char drain[256];
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
      ::close(fd);
    }
  }

  // Reads the head up to the blank line, then as much body as Content-Length announces. The header
  // is matched in exactly this spelling; without it, the body is just what arrived together with
  // the head.
  static Request readRequest(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    // Searches all data so far, because the blank line may be split between two reads.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // The client closed or failed before the head was complete, so what did arrive is recorded
      // as the head.
      if (got <= 0) return {data, ""};
      data.append(buffer, static_cast<std::size_t>(got));
    }
    // The 4 bytes of the blank line stay with the head; whatever follows them already belongs to
    // the body.
    Request request{data.substr(0, headEnd + 4), data.substr(headEnd + 4)};
    std::size_t length = 0;
    if (const auto at = request.head.find("Content-Length: "); at != std::string::npos) {
      // 16 is the length of "Content-Length: ", and stoul stops at the line end after the digits.
      length = std::stoul(request.head.substr(at + 16));
    }
    while (request.body.size() < length) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(got));
    }
    return request;
  }

  std::vector<Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::promise<void> released_;
  std::once_flag releasedOnce_;
  mutable std::mutex lock_;
  std::vector<Request> requests_;
};

}  // namespace kestrova::testing
