#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/BlockingHTTPClient.h"

namespace kestrova::testing {

// The UPnP gateway stand-in (tools/) as its own process on 127.0.0.1, stopped by its process id.
class UPnPStandIn {
 public:
  explicit UPnPStandIn(const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments{KESTROVA_UPNP_STANDIN};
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
    if (spawned != 0) throw std::runtime_error("cannot start the UPnP stand-in");
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "ssdp port %d http port %d", &ssdpPort_, &httpPort_) != 2) {
      throw std::runtime_error("stand-in said: " + line);
    }
  }
  ~UPnPStandIn() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  UPnPStandIn(const UPnPStandIn&) = delete;
  UPnPStandIn& operator=(const UPnPStandIn&) = delete;

  std::uint16_t ssdpPort() const { return static_cast<std::uint16_t>(ssdpPort_); }
  int httpPort() const { return httpPort_; }

  // Every exchange the stand-in saw, one per line.
  std::string calls() const {
    BlockingHTTPRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(httpPort_) + "/calls";
    return textOf(BlockingHTTPClient().send(request).body);
  }

 private:
  pid_t pid_ = -1;
  int ssdpPort_ = 0;
  int httpPort_ = 0;
};

}  // namespace kestrova::testing
