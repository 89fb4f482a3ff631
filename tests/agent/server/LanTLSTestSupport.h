#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TemporaryFolder.h"

extern char** environ;

namespace kestrova::testing {

// Runs a tool by argument vector (never through a shell), with one extra environment entry, its
// standard input from /dev/null and its standard output and error collected in one text.
struct ToolRun {
  int exitStatus = -1;
  std::string output;
};

inline ToolRun runTool(const std::filesystem::path& scratch, std::vector<std::string> arguments,
                       const std::string& extraEnvironment = {}) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  if (!extraEnvironment.empty()) environment.push_back(extraEnvironment);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const auto outputFile = scratch / "tool-output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  ToolRun run;
  pid_t child = 0;
  int status = -1;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(outputFile);
  std::ostringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

// A scratch folder with a P-256 key, a self-signed certificate for 127.0.0.1 and the PKCS#12 bundle
// of both, all made by the openssl command as the agent's setup makes them.
class TLSTestIdentity {
 public:
  static constexpr const char* password = "lan-test-password";

  TLSTestIdentity() {
    const auto made = runTool(folder_.path(), {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("key.pem"), "-out",
                                        path("cert.pem"), "-subj", "/CN=127.0.0.1", "-addext",
                                        "subjectAltName=IP:127.0.0.1", "-days", "2"});
    const auto bundled = runTool(folder_.path(),
                                 {"openssl", "pkcs12", "-export", "-inkey", path("key.pem"), "-in", path("cert.pem"),
                                  "-out", path("identity.p12"), "-passout", "env:KESTROVA_LANTLS_PASSWORD"},
                                 std::string("KESTROVA_LANTLS_PASSWORD=") + password);
    const auto der = runTool(folder_.path(), {"openssl", "x509", "-in", path("cert.pem"), "-outform", "DER", "-out",
                                       path("cert.der")});
    ok_ = made.exitStatus == 0 && bundled.exitStatus == 0 && der.exitStatus == 0;
    errors_ = made.output + bundled.output + der.output;
  }

  bool ok() const { return ok_; }
  const std::string& errors() const { return errors_; }
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  testing::TemporaryFolder folder_;
  bool ok_ = false;
  std::string errors_;
};

// The first flight of a TLS client of this machine's library: its ClientHello records, as a phone
// sends them before the server has said anything.
inline std::string clientHelloRecords() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* fromServer = BIO_new(BIO_s_mem());
  BIO* toServer = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, fromServer, toServer);  // the connection owns both from here on
  SSL_connect(ssl);                        // stops at once, waiting for the server's answer
  std::string records;
  char buffer[4096];
  for (int count = 0; (count = BIO_read(toServer, buffer, sizeof buffer)) > 0;) records.append(buffer, count);
  SSL_free(ssl);
  SSL_CTX_free(context);
  return records;
}

// A blocking TLS client for 127.0.0.1 that trusts any certificate (the tests check the server's
// framing, not its certificate; curl checks the certificate).
class TLSTestClient {
 public:
  TLSTestClient() = default;
  ~TLSTestClient() { close(); }
  TLSTestClient(const TLSTestClient&) = delete;
  TLSTestClient& operator=(const TLSTestClient&) = delete;

  // `sourceAddress`: the loopback address the client speaks from (127.0.0.2 plays a second peer).
  bool connect(std::uint16_t port, std::chrono::milliseconds receiveTimeout = std::chrono::seconds(10),
               const char* sourceAddress = nullptr) {
    return connectTCPOnly(port, receiveTimeout, sourceAddress) && handshake();
  }

  // The two steps of connect(), for a client whose ClientHello comes some time after its TCP
  // connection. The context is made first, as an HTTP library has its own ready: connect() sends
  // the ClientHello at once.
  bool connectTCPOnly(std::uint16_t port, std::chrono::milliseconds receiveTimeout = std::chrono::seconds(10),
                      const char* sourceAddress = nullptr) {
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    fd_ = connectTCP(port, sourceAddress);
    if (fd_ < 0) return false;
    timeval timeout{static_cast<time_t>(receiveTimeout.count() / 1000),
                    static_cast<suseconds_t>((receiveTimeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL_set_fd(ssl_, fd_);
    return true;
  }
  bool handshake() { return SSL_connect(ssl_) == 1; }

  // The handshake with the ClientHello sent in two pieces, the first `firstPiece` bytes of it
  // `pause` before the rest, as over a lossy link; after connectTCPOnly().
  bool handshakeWithClientHelloInTwoPieces(std::size_t firstPiece, std::chrono::milliseconds pause) {
    // The hello is written to memory first; the connection's reads and writes go to the socket
    // once it is sent.
    BIO* noAnswerYet = BIO_new(BIO_s_mem());
    BIO* hello = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(noAnswerYet, -1);
    SSL_set_bio(ssl_, noAnswerYet, hello);
    SSL_connect(ssl_);
    std::string flight;
    char buffer[4096];
    for (int count = 0; (count = BIO_read(hello, buffer, sizeof buffer)) > 0;) flight.append(buffer, count);
    SSL_set_fd(ssl_, fd_);
    const std::size_t first = std::min(firstPiece, flight.size());
    if (!sendAll(flight.substr(0, first))) return false;
    std::this_thread::sleep_for(pause);
    return sendAll(flight.substr(first)) && handshake();
  }

  bool send(const std::string& text) {
    std::size_t written = 0;
    return SSL_write_ex(ssl_, text.data(), text.size(), &written) == 1 && written == text.size();
  }

  // One answer: the head and a body of its Content-Length; nothing when the connection ends first.
  std::optional<std::string> readAnswer() {
    std::optional<std::size_t> total;
    for (;;) {
      if (!total) {
        const auto headEnd = pending_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          std::size_t length = 0;
          const auto at = pending_.find("Content-Length: ");
          if (at != std::string::npos && at < headEnd) length = std::stoul(pending_.substr(at + 16, 20));
          total = headEnd + 4 + length;
        }
      }
      if (total && pending_.size() >= *total) {
        std::string answer = pending_.substr(0, *total);
        pending_.erase(0, *total);
        return answer;
      }
      if (!receiveMore()) return std::nullopt;
    }
  }

  // Ends the client's sending side at the TCP level, with no close_notify first, as a client that
  // half-closes does.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  // True when the server ends the connection (close_notify, end of stream or reset) with nothing more.
  bool endsWithoutMoreData() { return !receiveMore() && pending_.empty(); }

  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    context_ = nullptr;
    fd_ = -1;
  }

  static int connectTCP(std::uint16_t port, const char* sourceAddress = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sourceAddress != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      if (::inet_pton(AF_INET, sourceAddress, &source.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // A TCP connection that sends a whole ClientHello and then nothing: the server's handshake waits
  // for the rest of it. -1 when it cannot connect.
  static int connectStalledAfterClientHello(std::uint16_t port, const char* sourceAddress = nullptr) {
    const int fd = connectTCP(port, sourceAddress);
    const std::string flight = clientHelloRecords();
    if (fd >= 0 && ::send(fd, flight.data(), flight.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(flight.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string protocolVersion() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }
  int fd() const { return fd_; }

 private:
  bool sendAll(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  bool receiveMore() {
    char buffer[65536];
    std::size_t count = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &count) != 1) return false;
    pending_.append(buffer, count);
    return true;
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

// The threads of process `pid` whose name is `name` (as the kernel keeps it: at most 15 bytes).
inline std::size_t threadsNamed(pid_t pid, const std::string& name) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    if (std::getline(comm, threadName) && threadName == name) ++count;
  }
  return count;
}

}  // namespace kestrova::testing
