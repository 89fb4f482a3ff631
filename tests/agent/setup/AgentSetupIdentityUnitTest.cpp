#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "SetupTestSupport.h"
#include "agent/setup/AgentRunConfig.h"
#include "agent/setup/AgentSetup.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace agent_setup_identity_unit_test {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

constexpr const char* openssl = "/usr/bin/openssl";

fs::path pendingFolder(const AgentSetupPaths& paths) { return paths.p12File().parent_path() / ".lan-api.p12.pending"; }

// The pin of the stored pair, as a reader that trusts nothing else finds it; nothing when the two
// files do not open together.
std::optional<std::string> storedPin(const AgentSetupPaths& paths) {
  try {
    const std::string password = testing::readFile(paths.p12PasswordFile()).substr(0, 48);
    const std::string bundle = WholeFile::read(paths.p12File());
    return AgentSetup::certificatePin(ByteView(reinterpret_cast<const std::uint8_t*>(bundle.data()), bundle.size()),
                                      password);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value after `option` in the stored run configuration.
std::string configured(const AgentSetupPaths& paths, const std::string& option) {
  const auto arguments = AgentRunConfig::read(paths.support / "agent-config.json").arguments;
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  return found == arguments.end() || found + 1 == arguments.end() ? "" : *(found + 1);
}

// Runs openssl for real with no limit on file sizes, whatever limit this process runs under.
class UnlimitedToolRunner final : public CommandRunner {
 public:
  CommandResult run(const Command& command) override {
    rlimit limited{};
    ::getrlimit(RLIMIT_FSIZE, &limited);
    rlimit open = limited;
    open.rlim_cur = open.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &open);
    CommandResult result = spawner_.run(command);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    return result;
  }

 private:
  SpawnCommandRunner spawner_;
};

class SetupIdentityUnit : public ::testing::Test {
 protected:
  AgentSetupResult ensure() { return ensureAt(paths_); }
  static AgentSetupResult ensureAt(const AgentSetupPaths& paths) {
    testing::ScriptedEnroller enroller;
    UnlimitedToolRunner runner;
    return AgentSetup::ensure(paths, AgentSetupOptions{}, openssl, enroller.enroller(), runner);
  }

  // The whole setup in a forked child, `limit` bytes at most to any one file (a longer write kills
  // it with SIGXFSZ, as a crash mid-write would), its pin written to `pinFile`; started when a
  // byte arrives on `go`. The child's process id.
  pid_t forkSetup(const fs::path& pinFile, int go, rlim_t limit = RLIM_INFINITY) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    char started = 0;
    if (go >= 0 && ::read(go, &started, 1) != 1) ::_exit(20);
    rlimit fileSize{};
    ::getrlimit(RLIMIT_FSIZE, &fileSize);
    fileSize.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    try {
      const std::string pin = ensure().certificatePin;
      std::ofstream(pinFile) << pin;
      ::_exit(0);
    } catch (...) {
      ::_exit(21);
    }
  }

  TemporaryFolder home_;
  TemporaryFolder runtime_;
  testing::ScopedEnvironment runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  AgentSetupPaths paths_ = AgentSetupPaths::make(home_.path().string(), std::nullopt, std::nullopt);
};

int waitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Two setups started together on one home: the second waits for the first and keeps all it made,
// so both report one identity, the stored files and the run configuration agree on it, and the
// next start keeps it.
TEST_F(SetupIdentityUnit, TwoSetupsAtOnceLeaveOneIdentityThatTheNextStartKeeps) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t first = forkSetup(home_ / "pin-1", go[0]);
  const pid_t second = forkSetup(home_ / "pin-2", go[0]);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[0]);
  ::close(go[1]);
  for (const pid_t child : {first, second}) {
    const int status = waitFor(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::string pin = testing::readFile(home_ / "pin-1");
  EXPECT_EQ(testing::readFile(home_ / "pin-2"), pin);
  EXPECT_EQ(storedPin(paths_), pin);
  EXPECT_EQ(configured(paths_, "--lan-api-tls-certificate-sha256"), pin);
  EXPECT_EQ(configured(paths_, "--lan-api-mac-device-id") + "\n", testing::readFile(paths_.support / "mac-device-id"));

  const AgentSetupResult next = ensure();
  EXPECT_EQ(next.certificatePin, pin);
  EXPECT_FALSE(next.configChanged);
}

// A setup killed while it writes (a file longer than the limit ends it on the spot) leaves no
// identity that half opens: the next setup finds the stored pair whole or makes a new one, and
// keeps whatever pair a run configuration was already written for.
TEST_F(SetupIdentityUnit, ASetupKilledMidWriteLeavesTheOldIdentityOrAWholeNewOne) {
  // The sizes of what a setup writes, from one that ran through in a home of its own.
  const AgentSetupPaths whole = AgentSetupPaths::make((home_ / "whole").string(), std::nullopt, std::nullopt);
  ensureAt(whole);
  const rlim_t bundleSize = fs::file_size(whole.p12File());
  ASSERT_GT(fs::file_size(whole.support / "agent-config.json"), bundleSize);
  // 100 bytes: the token, the device identifier and the pending password go in, the pending
  // bundle does not. The bundle's size: the identity goes in whole, the run configuration does not.
  for (const rlim_t limit : {rlim_t{100}, bundleSize}) {
    SCOPED_TRACE(limit);
    fs::remove_all(paths_.support);
    const int status = waitFor(forkSetup(home_ / "pin", -1, limit));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_FALSE(fs::exists(paths_.support / "agent-config.json"));

    const std::optional<std::string> leftBehind = storedPin(paths_);
    const AgentSetupResult next = ensure();
    if (leftBehind) {
      EXPECT_EQ(next.certificatePin, *leftBehind);  // a whole pair is never made again
    }
    EXPECT_EQ(storedPin(paths_), next.certificatePin);
    EXPECT_EQ(configured(paths_, "--lan-api-tls-certificate-sha256"), next.certificatePin);
    EXPECT_FALSE(fs::exists(pendingFolder(paths_)));
    EXPECT_EQ(leftBehind.has_value(), limit == bundleSize);
  }
}

// What a setup cut short between its steps leaves, and what the next one makes of it. "old" is
// the identity stored before, "new" the one the setup was putting in place.
TEST_F(SetupIdentityUnit, ACutShortReplacementIsFinishedOrDropped) {
  // Two whole identities, made in homes of their own.
  struct Identity {
    std::string pin;
    std::string password;
    std::string bundle;
  };
  const auto make = [&](const char* name) {
    const AgentSetupPaths scratch = AgentSetupPaths::make((home_ / name).string(), std::nullopt, std::nullopt);
    UnlimitedToolRunner runner;
    Identity identity;
    identity.pin = AgentSetup::ensureTLSIdentity(scratch, openssl, runner);
    identity.password = testing::readFile(scratch.p12PasswordFile());
    identity.bundle = testing::readFile(scratch.p12File());
    return identity;
  };
  const Identity before = make("old");
  const Identity replacement = make("new");

  enum class Kept { old, fresh, another };
  struct Case {
    const char* state;
    const Identity* storedPassword;
    const Identity* storedBundle;
    const Identity* pendingPassword;
    const Identity* pendingBundle;
    Kept kept;
  };
  const Case cases[] = {
      {"pending pair written, nothing renamed", &before, &before, &replacement, &replacement, Kept::old},
      {"password renamed, bundle still pending", &replacement, &before, nullptr, &replacement, Kept::fresh},
      {"first identity: password renamed", &replacement, nullptr, nullptr, &replacement, Kept::fresh},
      {"first identity: pending pair written", nullptr, nullptr, &replacement, &replacement, Kept::fresh},
      {"first identity: pending bundle never written", nullptr, nullptr, &replacement, nullptr, Kept::another},
      {"a damaged pair and a pending bundle the stored password does not open", &before, &replacement, nullptr,
       &replacement, Kept::another},
  };
  const fs::path pending = pendingFolder(paths_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    fs::remove_all(paths_.support);
    fs::create_directories(pending);
    const auto put = [](const fs::path& file, const std::string& contents) { std::ofstream(file) << contents; };
    if (c.storedPassword) put(paths_.p12PasswordFile(), c.storedPassword->password);
    if (c.storedBundle) put(paths_.p12File(), c.storedBundle->bundle);
    if (c.pendingPassword) put(pending / "lan-api.p12.password", c.pendingPassword->password);
    if (c.pendingBundle) put(pending / "lan-api.p12", c.pendingBundle->bundle);

    UnlimitedToolRunner runner;
    const std::string pin = AgentSetup::ensureTLSIdentity(paths_, openssl, runner);
    switch (c.kept) {
      case Kept::old: EXPECT_EQ(pin, before.pin); break;
      case Kept::fresh: EXPECT_EQ(pin, replacement.pin); break;
      case Kept::another:
        EXPECT_NE(pin, before.pin);
        EXPECT_NE(pin, replacement.pin);
        break;
    }
    EXPECT_EQ(storedPin(paths_), pin);
    EXPECT_FALSE(fs::exists(pending));
  }
}

}  // namespace agent_setup_identity_unit_test
}  // namespace kestrova
