#pragma once

// What the tests that start the agent's own executable share: a free loopback port, the agent
// process itself, and one HTTP exchange over TLS with the agent's certificate pinned.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto/Sha256.h"

extern char** environ;

namespace kestrova::testing {

// Keeps `port` from the picks of every other test process on the machine for as long as this one
// runs: a lock on a file named after the port, held by a descriptor left open on purpose. False
// when another process holds it. Where no lock file can be made the port is taken unreserved.
inline bool reserveLoopbackPort(std::uint16_t port) {
  static const std::filesystem::path folder = [] {
    const auto made = std::filesystem::temp_directory_path() / "kestrova-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(made, ignored);
    return made;
  }();
  const int fd = ::open((folder / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// A loopback port nobody listens on, below the kernel's ephemeral range: an agent that is stopped
// and started again on the same port would otherwise race every outgoing connection of the
// parallel tests for it (a port taken by port-0 binding comes from that range). The port stays
// reserved (reserveLoopbackPort) so that no other suite's pick takes it while the agent is down.
inline std::uint16_t freeLoopbackPort() {
  int ephemeralLow = 32768;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(range);
  }
  const auto tryBind = [](std::uint16_t port) -> std::optional<std::uint16_t> {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::optional<std::uint16_t> bound;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      bound = ntohs(address.sin_port);
    }
    ::close(fd);
    return bound;
  };
  constexpr int lowest = 20000;
  if (ephemeralLow - lowest >= 1000) {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(lowest, ephemeralLow - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = tryBind(static_cast<std::uint16_t>(pick(seed)));
      if (port && reserveLoopbackPort(*port)) return *port;
    }
  }
  return tryBind(0).value_or(0);
}

// The options that open the agent's LAN API on 127.0.0.1: plain HTTP (local control, a relay's
// origin) on `httpPort`, HTTPS on `httpsPort` with the PKCS#12 identity whose password is in
// `passwordFile`, answering as `macDeviceID` to the phones paired in `deviceRegistry`.
struct LoopbackLanAPI {
  std::uint16_t httpPort = 0;
  std::uint16_t httpsPort = 0;
  std::string identityP12;
  std::string passwordFile;
  std::string deviceRegistry;
  std::string macDeviceID;

  std::vector<std::string> arguments() const {
    return {"--enable-lan-api", "--lan-api-host", "127.0.0.1", "--lan-api-port", std::to_string(httpPort),
            "--lan-api-https-port", std::to_string(httpsPort), "--lan-api-tls-identity-p12", identityP12,
            "--lan-api-tls-identity-password-file", passwordFile, "--lan-api-device-registry", deviceRegistry,
            "--lan-api-mac-device-id", macDeviceID};
  }
};

// The text of a run configuration file (read by --run-config) holding `arguments`, which keeps
// secrets such as the agreement key off the command line. The arguments are written unescaped: no
// quote or backslash in them.
inline std::string agentRunConfiguration(const std::vector<std::string>& arguments) {
  std::string config = R"({"version": 1, "source": "setup", "arguments": [)";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    config += (index == 0 ? "\"" : ", \"") + arguments[index] + "\"";
  }
  return config + "]}";
}

// The agent process for the length of one test: started by argument vector, its output kept in a
// file, stopped by its own process id.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
    std::vector<std::string> argumentsCopy = arguments;
    std::vector<char*> argv;
    for (auto& argument : argumentsCopy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() { stop(SIGTERM); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Sends `signal` and waits for the process to end (SIGKILL: a crash, with no chance to tidy up).
  // The wait status; -1 when no process runs.
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Looks without reaping (WNOWAIT), so that stop() still waits for the very process it started and
  // never signals a process id the system has given to another.
  bool running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  pid_t pid_ = 0;
};

// Connects to 127.0.0.1:port over TLS and, once the handshake has shown the pinned certificate,
// runs `exchange` on the connection; whether it did.
inline bool overPinnedTLS(std::uint16_t port, const Sha256::Digest& pinnedCertificateSHA256,
                          const std::function<void(SSL*)>& exchange) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  bool pinned = false;
  if (SSL_connect(ssl) == 1) {
    X509* certificate = SSL_get1_peer_certificate(ssl);
    unsigned char* der = nullptr;
    const int derLength = certificate != nullptr ? i2d_X509(certificate, &der) : -1;
    pinned = derLength > 0 && Sha256::hash(ByteView(der, static_cast<std::size_t>(derLength))) == pinnedCertificateSHA256;
    OPENSSL_free(der);
    X509_free(certificate);
    if (pinned) exchange(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
  return pinned;
}

// Whether the listener on 127.0.0.1:port serves TLS with the pinned certificate; no request is sent.
inline bool handshakesPinned(std::uint16_t port, const Sha256::Digest& pinnedCertificateSHA256) {
  return overPinnedTLS(port, pinnedCertificateSHA256, [](SSL* ssl) { SSL_shutdown(ssl); });
}

// One request over a fresh TLS connection to 127.0.0.1:port whose certificate must be the pinned
// one. The answer's head and its Content-Length body; nothing when the connection, the pin or the
// exchange fails.
inline std::optional<std::string> exchangePinned(std::uint16_t port, const Sha256::Digest& pinnedCertificateSHA256,
                                                 const std::string& request) {
  std::optional<std::string> answer;
  overPinnedTLS(port, pinnedCertificateSHA256, [&](SSL* ssl) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, request.data(), request.size(), &written) != 1) return;
    std::string received;
    char buffer[65536];
    std::size_t count = 0;
    for (;;) {
      const auto headEnd = received.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = received.find("Content-Length: ");
        const std::size_t length = at < headEnd ? std::stoul(received.substr(at + 16, 20)) : 0;
        if (received.size() >= headEnd + 4 + length) {
          answer = received.substr(0, headEnd + 4 + length);
          return;
        }
      }
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &count) != 1) return;
      received.append(buffer, count);
    }
  });
  return answer;
}

struct HTTPAnswer {
  int status = 0;
  std::string body;
};

// Status and body of an answer; status 0 when there is none.
inline HTTPAnswer parsedAnswer(const std::optional<std::string>& answer) {
  if (!answer || answer->size() < 12) return {};
  const auto split = answer->find("\r\n\r\n");
  return {std::stoi(answer->substr(9, 3)), split == std::string::npos ? std::string() : answer->substr(split + 4)};
}

}  // namespace kestrova::testing
