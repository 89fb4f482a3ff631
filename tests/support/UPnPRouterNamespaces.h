#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/CommandRunner.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// A home router made of two network namespaces joined by a veth pair: "router" runs miniupnpd with
// nftables chains of our own, its WAN side a second veth pair that holds a public-range address
// and leads nowhere; "client" is the LAN host the agent runs in (see enterClient()). Needs root;
// ready() says whether it came up, and why not. Everything goes when the object is dropped.
class UPnPRouterNamespaces {
 public:
  static constexpr const char* routerLAN = "192.168.77.1";
  static constexpr const char* clientLAN = "192.168.77.2";
  // miniupnpd refuses reserved and private WAN addresses; this one never leaves the namespace.
  static constexpr const char* wanAddress = "11.22.33.44";
  static constexpr int httpPort = 5555;

  UPnPRouterNamespaces() {
    if (::geteuid() != 0) {
      problem_ = "network namespaces and miniupnpd need root";
      return;
    }
    for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc"}) {
      if (!onPath(tool)) {
        problem_ = std::string(tool) + " is not installed (scripts/install-deps installs it)";
        return;
      }
    }
    const std::string id = std::to_string(::getpid());
    router_ = "kupr" + id;
    client_ = "kupc" + id;
    const std::string lanRouter = "kl" + id + "r", lanClient = "kl" + id + "c";
    const std::string wan = "kw" + id + "a", wanPeer = "kw" + id + "b";
    const std::vector<std::vector<std::string>> steps{
        {"ip", "netns", "add", router_},
        {"ip", "netns", "add", client_},
        {"ip", "link", "add", lanRouter, "netns", router_, "type", "veth", "peer", "name", lanClient, "netns", client_},
        {"ip", "link", "add", wan, "netns", router_, "type", "veth", "peer", "name", wanPeer, "netns", router_},
        {"ip", "-n", router_, "addr", "add", std::string(routerLAN) + "/24", "dev", lanRouter},
        {"ip", "-n", router_, "addr", "add", std::string(wanAddress) + "/24", "dev", wan},
        {"ip", "-n", client_, "addr", "add", std::string(clientLAN) + "/24", "dev", lanClient},
        {"ip", "-n", router_, "link", "set", "lo", "up"},
        {"ip", "-n", router_, "link", "set", lanRouter, "up"},
        {"ip", "-n", router_, "link", "set", wan, "up"},
        {"ip", "-n", router_, "link", "set", wanPeer, "up"},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", client_, "link", "set", lanClient, "up"},
        // The SSDP search leaves by the default route.
        {"ip", "-n", client_, "route", "add", "default", "via", routerLAN},
        {"ip", "-n", router_, "route", "add", "default", "via", "11.22.33.1"},
    };
    for (const auto& step : steps) {
      if (!run(step)) return;
    }
    // The chains miniupnpd fills: its packaged set-up script lacks the helper it sources.
    if (!run({"ip", "netns", "exec", router_, "nft", "-f", "-"},
             "table inet kestrova {\n"
             "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
             "  chain miniupnpd { }\n"
             "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
             "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
             "  chain prerouting_miniupnpd { }\n"
             "  chain postrouting_miniupnpd { }\n"
             "}\n")) {
      return;
    }
    const auto config = folder_.write("miniupnpd.conf",
                                      "ext_ifname=" + wan + "\nlistening_ip=" + lanRouter +
                                          "\nport=" + std::to_string(httpPort) +
                                          "\nenable_upnp=yes\nenable_natpmp=no\nsecure_mode=yes\nsystem_uptime=yes\n"
                                          "uuid=3f0c1e2a-6b7d-4c8e-9f10-112233445566\n"
                                          "upnp_table_name=kestrova\nupnp_nat_table_name=kestrova\n"
                                          "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                                          "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                          "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    const std::string log = (folder_ / "miniupnpd.log").string();
    std::vector<std::string> arguments{"ip", "netns", "exec", router_, "miniupnpd", "-d", "-f", config.string(),
                                       "-P", (folder_ / "miniupnpd.pid").string()};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawnp(&daemon_, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      daemon_ = -1;
      problem_ = "miniupnpd could not be started";
      return;
    }
    // Ready once its HTTP port answers inside the router namespace and the client's link reads as
    // running: the kernel settles the operational state after the carrier, on a loaded machine
    // later than the first packets pass, and the agent takes only running links for its LAN.
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
      answered = run({"ip", "netns", "exec", client_, "upnpc", "-u", descriptionURL(), "-s"}, {}, false);
      if (!answered) ::usleep(50'000);
    }
    if (!answered) {
      problem_ = "miniupnpd did not answer: " + daemonLog();
      return;
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (linkIsRunning(lanClient)) return;
      ::usleep(50'000);
    }
    problem_ = "the client's link " + lanClient + " never came up";
  }

  ~UPnPRouterNamespaces() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
    }
    if (!client_.empty()) run({"ip", "netns", "del", client_}, {}, false);
    if (!router_.empty()) run({"ip", "netns", "del", router_}, {}, false);
  }
  UPnPRouterNamespaces(const UPnPRouterNamespaces&) = delete;
  UPnPRouterNamespaces& operator=(const UPnPRouterNamespaces&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  static std::string descriptionURL() { return "http://" + std::string(routerLAN) + ":" + std::to_string(httpPort) + "/rootDesc.xml"; }

  // Moves the calling thread into the client namespace; threads it starts afterwards are there too.
  bool enterClient() const {
    const int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
  }

  // upnpc in the client namespace, against the router's description; its output.
  CommandResult upnpc(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"ip", "netns", "exec", client_, "upnpc", "-u", descriptionURL()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Command spawn;
    spawn.arguments = command;
    spawn.timeLimit = std::chrono::seconds(20);
    return SpawnCommandRunner().run(spawn);
  }

  std::string daemonLog() const {
    std::ifstream in(folder_ / "miniupnpd.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static bool onPath(const std::string& tool) {
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      if (::access((std::string(folder) + "/" + tool).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  bool linkIsRunning(const std::string& link) const {
    Command command;
    command.arguments = {"ip", "-n", client_, "-o", "link", "show", "dev", link};
    command.timeLimit = std::chrono::seconds(20);
    try {
      const auto result = SpawnCommandRunner().run(command);
      return result.succeeded() && result.standardOutput.find("state UP") != std::string::npos;
    } catch (const CommandError&) {
      return false;
    }
  }

  bool run(const std::vector<std::string>& arguments, const std::string& input = {}, bool noteProblem = true) {
    Command command;
    command.arguments = arguments;
    command.standardInput = input;
    command.timeLimit = std::chrono::seconds(20);
    CommandResult result;
    try {
      result = SpawnCommandRunner().run(command);
    } catch (const CommandError&) {
      if (noteProblem) problem_ = arguments[0] + " could not be started";
      return false;
    }
    if (result.succeeded()) return true;
    if (noteProblem) {
      std::string line;
      for (const auto& argument : arguments) line += argument + " ";
      problem_ = line + "failed: " + result.standardError;
    }
    return false;
  }

  TemporaryFolder folder_;
  std::string router_;
  std::string client_;
  pid_t daemon_ = -1;
  std::string problem_;
};

}  // namespace kestrova::testing
