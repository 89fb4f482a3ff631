#pragma once

// The anchor of the upload benchmarks: curl sending a file with PUT over HTTPS on loopback to nginx,
// which keeps the body (its WebDAV module's PUT: the body goes to a temporary file and is renamed
// into the served folder). Same bytes, same kind of link (TLS, loopback) as the upload it stands
// beside; TLS without the pin check (curl checks the certificate against its own file instead).
//
// Same storage and durability as the agent: the caller puts nginx's folder on the file system of the
// agent's served folder, and put() flushes the stored file and its folder to the device (fsync)
// once curl has its answer, as the agent's commit does before it answers. nginx itself syncs
// nothing, so without the flush the anchor would stop timing while its bytes sat in the page cache.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BenchLoopbackListener.h"
#include "BenchProcessStats.h"
#include "BenchTLSIdentity.h"

namespace kestrova {

class BenchNginxPut {
 public:
  // Starts nginx in `folder` (made when missing); problem() tells why it did not start.
  explicit BenchNginxPut(const std::filesystem::path& folder) : folder_(folder) {
    namespace fs = std::filesystem;
    const auto& identity = sharedIdentity();
    if (!identity.made) {
      problem_ = "the openssl command could not make an identity";
      return;
    }
    fs::create_directories(folder_ / "tmp");
    fs::create_directories(folder_ / "www");
    port_ = unusedLoopbackPort();
    std::ofstream(folder_ / "nginx.conf")
        << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
        << "pid " << (folder_ / "nginx.pid").string() << ";\nerror_log " << (folder_ / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << (folder_ / "tmp").string() << ";\n  client_max_body_size 0;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
        << "    ssl_certificate " << identity.file("cert.pem") << ";\n    ssl_certificate_key " << identity.file("key.pem")
        << ";\n    root " << (folder_ / "www").string() << ";\n    dav_methods PUT;\n  }\n}\n";
    std::vector<std::string> arguments = {"nginx", "-p", folder_.string(), "-c", (folder_ / "nginx.conf").string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      problem_ = "nginx is not installed";
      return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (listening()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "nginx did not start";
  }
  ~BenchNginxPut() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder_ / "www", ignored);
  }
  BenchNginxPut(const BenchNginxPut&) = delete;
  BenchNginxPut& operator=(const BenchNginxPut&) = delete;

  const std::string& problem() const { return problem_; }

  // PUTs `source` as `name`, then flushes the stored file and the folder holding it; false when
  // curl, nginx or the flush failed. The stored copy stays until remove().
  bool put(const std::filesystem::path& source, const std::string& name) {
    const double clientBefore = benchWaitedChildrenCpuSeconds();
    const auto output = runTool({"curl", "-s", "--fail", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                 sharedIdentity().file("cert.pem"), "-T", source.string(),
                                 "https://127.0.0.1:" + std::to_string(port_) + "/" + name});
    clientCpuSeconds_ += benchWaitedChildrenCpuSeconds() - clientBefore;
    if (!output || output->empty() || (*output)[0] != '2') return false;
    return flush(folder_ / "www" / name) && flush(folder_ / "www");
  }

  // Removes a stored copy (outside the timing, as the agent's benchmarks remove theirs).
  void remove(const std::string& name) {
    std::error_code ignored;
    std::filesystem::remove(folder_ / "www" / name, ignored);
  }

  // curl's CPU seconds over every put() so far.
  double clientCpuSeconds() const { return clientCpuSeconds_; }
  // nginx's CPU seconds so far.
  double serverCpuSeconds() const { return pid_ == 0 ? 0 : benchProcessCpuSeconds(pid_); }

 private:
  static bool flush(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
  }

  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
  std::string problem_;
  double clientCpuSeconds_ = 0;
};

}  // namespace kestrova
