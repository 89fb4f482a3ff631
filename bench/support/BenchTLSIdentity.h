#pragma once

// What the TLS benchmarks share: running a command-line tool, and a P-256 identity with a
// self-signed certificate for 127.0.0.1 made by the openssl command.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrova {

inline constexpr const char* identityPassword = "bench-identity";

// Runs a tool from an argument vector with one added environment entry; its output when it exits 0.
inline std::optional<std::string> runTool(std::vector<std::string> arguments, const std::string& addedEnvironment = {}) {
  int outputPipe[2];
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  if (!addedEnvironment.empty()) environment.push_back(addedEnvironment);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const bool started = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(outputPipe[1]);
  std::string output;
  if (started) {
    char chunk[4096];
    ssize_t count = 0;
    while ((count = ::read(outputPipe[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(outputPipe[0]);
  if (!started) return std::nullopt;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// Key, certificate and PKCS#12 bundle in a scratch folder, removed with the object.
struct BenchIdentity {
  std::filesystem::path folder;
  bool made = false;

  BenchIdentity() {
    folder = std::filesystem::temp_directory_path() / ("kestrova-tls-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    made = runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", file("key.pem"), "-out", file("cert.pem"), "-subj", "/CN=127.0.0.1", "-days", "2"})
               .has_value() &&
           runTool({"openssl", "pkcs12", "-export", "-inkey", file("key.pem"), "-in", file("cert.pem"), "-out",
                    file("identity.p12"), "-passout", "env:KESTROVA_BENCH_P12"},
                   std::string("KESTROVA_BENCH_P12=") + identityPassword)
               .has_value();
  }
  ~BenchIdentity() { std::filesystem::remove_all(folder); }
  std::string file(const std::string& name) const { return (folder / name).string(); }
};

// One identity for the whole benchmark program, made on first use.
inline BenchIdentity& sharedIdentity() {
  static BenchIdentity identity;
  return identity;
}

}  // namespace kestrova
