#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "RelayOriginPeers.h"

namespace kestrova::testing {

// The relay stand-in (tools/) as its own process on 127.0.0.1, stopped by its process id.
class RelayStandIn {
 public:
  explicit RelayStandIn(const std::vector<std::string>& options) {
    std::vector<std::string> arguments{KESTROVA_RELAY_STANDIN};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot start the relay stand-in");
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "listening on port %d", &port_) != 1) throw std::runtime_error("stand-in said: " + line);
  }
  ~RelayStandIn() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One HTTP/1.1 exchange with Connection: close; the whole answer as received.
inline std::string httpExchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

inline std::string get(int port, const std::string& target, const std::string& headers = {}) {
  return httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

inline int statusOf(const std::string& answer) { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0; }
inline std::string bodyOf(const std::string& answer) {
  const auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : answer.substr(split + 4);
}

}  // namespace kestrova::testing
