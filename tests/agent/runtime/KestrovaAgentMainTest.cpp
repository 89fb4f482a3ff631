/*
 * Drives KestrovaAgentMain::run inside the test process and compares the exit status, standard
 * output, standard error and log lines it leaves behind. AgentEntry fills an AgentProcess whose
 * streams, clock, host name and home folder belong to the test, so a run needs nothing from the
 * machine's own setup. A stored configuration is simulated by writing agent-config.json below that
 * home before the run. Modes that need a runtime get a fake that notes the call, the real
 * AgentRuntime, or none at all, which is itself a tested failure. The last test leaves AgentEntry
 * aside and starts from AgentProcess::current to cover the real wiring.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/runtime/AgentRuntime.h"
#include "agent/runtime/AgentStateLock.h"
#include "agent/runtime/AgentValueReaders.h"
#include "agent/runtime/AgentVersion.h"
#include "agent/runtime/KestrovaAgentMain.h"
#include "agent/runtime/MenuBarLaunch.h"
#include "support/TemporaryFolder.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"

namespace kestrova {
namespace kestrova_agent_main_test {

using testing::TemporaryFolder;

// The list of calls belongs to the test and is held by reference, because run() takes ownership of
// the runtime and the record has to outlive it.
class FakeRuntime final : public AgentRoleModes {
 public:
  explicit FakeRuntime(std::vector<std::string>& calls) : calls_(calls) {}
  void runForever(std::stop_token) override { calls_.push_back("runForever"); }
  void tickOnce() override { calls_.push_back("tickOnce"); }
  // Writes a fixed document to the stream it is handed, which lets a test see that the mode's
  // output reaches the process's standard output.
  void authorizeRoot(std::ostream& out) override {
    calls_.push_back("authorizeRoot");
    out << "{}\n";
  }

 private:
  std::vector<std::string>& calls_;
};

// One run of the entry in a home folder of its own, with everything it writes captured.
class AgentEntry {
 public:
  // The sink captures this, so an entry must stay where it was built; copying or moving it would
  // leave the logger writing into the old object.
  AgentEntry() : logger_(60, [this](const std::string& line) { logged.push_back(line); }) {}

  // `realRuntime`: an AgentRuntime of its own (no system services) in place of the fake.
  int run(std::vector<std::string> arguments, bool withRuntime = false, std::string bundlePath = "",
          bool realRuntime = false) {
    // The process is new for each run, but output, error, logged and the recorded calls belong to
    // the entry and accumulate. A test that runs the same entry twice clears what it compares
    // exactly.
    AgentProcess process;
    process.arguments = std::move(arguments);
    process.bundlePath = std::move(bundlePath);
    process.setupPaths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
    process.standardOutput = &out_;
    process.writeStandardError = [this](std::string_view line) { error += line; };
    process.logger = &logger_;
    process.clock = &clock_;
    // A fixed host name gives the same default identifier on every machine: "Studio-Mac.local"
    // becomes "mac-agent-studio-mac-local".
    process.defaultOriginDeviceID = [] { return AgentValueReaders::originDeviceIDForHostName("Studio-Mac.local"); };
    // Taken over at the start of each run, so a test sets it before calling run(). Left alone it
    // stays an empty function.
    process.ensureFirstRunSetup = ensureFirstRunSetup;
    // No file is opened. The marker goes into the same string as the error lines, so a comparison
    // of that string also proves which came first.
    process.sendOutputTo = [this](const std::filesystem::path& file) {
      outputSentTo.push_back(file);
      error += "[output sent to " + file.string() + "]";
    };
    // With neither flag makeRuntime stays unset, and the fatal error row for "--once" depends on
    // that. With both flags the real runtime wins, because it is assigned last.
    if (withRuntime) {
      process.makeRuntime = [this](const AgentConfiguration&, AgentLogLimiter&) {
        return std::make_unique<FakeRuntime>(runtimeCalls);
      };
    }
    if (realRuntime) {
      process.makeRuntime = [](const AgentConfiguration& configuration,
                               AgentLogLimiter& logger) -> std::unique_ptr<AgentRoleModes> {
        return std::make_unique<AgentRuntime>(configuration, logger);
      };
    }
    return KestrovaAgentMain::run(process);
  }

  std::string output() const { return out_.str(); }
  // Has to agree with what AgentSetupPaths::make derives from the home folder without overrides;
  // the first-run test compares the two.
  std::filesystem::path support() const { return home / ".local/share/Kestrova"; }

  TemporaryFolder home;
  std::function<bool(const AgentSetupPaths&, const AgentSetupOptions&)> ensureFirstRunSetup;
  std::string error;
  std::vector<std::string> logged;
  std::vector<std::string> runtimeCalls;
  std::vector<std::filesystem::path> outputSentTo;

 private:
  std::ostringstream out_;
  FakeClock clock_;
  // Declared after `logged`, so the list its sink appends to is built before it and destroyed
  // after it.
  AgentLogLimiter logger_;
};

// The rows fix the order of the rules: "--menu-bar" chooses the tray even without a bundle, a
// bundle path chooses it with or without a trailing slash, and "--status" keeps a bundled start
// out of it. The ".app" ending is compared with its case, so "Kestrova.APP" is no bundle.
TEST(MenuBarLaunch, ChoosesTheRole) {
  struct Case {
    std::vector<std::string> arguments;
    const char* bundlePath;
    bool menuBar;
  };
  const Case cases[] = {
      {{}, "/Applications/Kestrova.app", true},
      {{}, "/Applications/Kestrova.app/", true},
      {{}, "/usr/local/bin", false},
      {{}, "", false},
      {{"--once", "--menu-bar"}, "", true},
      {{"-v", "word"}, "/Applications/Kestrova.app", true},
      {{"-v", "word"}, "/usr/local/bin", false},
      {{}, "/Applications/Kestrova.APP", false},
      {{"--status"}, "/Applications/Kestrova.app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MenuBarLaunch::shouldRunMenuBar(c.arguments, c.bundlePath), c.menuBar)
        << c.bundlePath << " with " << c.arguments.size() << " arguments";
  }
}

// "--lan-api-token" normally logs a warning about the process list, as
// LogsEachWarningThenRunsTheMode shows. This mode has to stay silent, so that a script reading the
// identifier gets that one line and nothing else.
TEST(KestrovaAgentMain, PrintsTheDeviceIdentifierWithoutWarnings) {
  AgentEntry entry;
  EXPECT_EQ(entry.run({"--lan-api-token", "t", "--print-mac-device-id"}), 0);
  EXPECT_EQ(entry.output(), "mac-agent-studio-mac-local\n");
  EXPECT_TRUE(entry.logged.empty());
  EXPECT_EQ(entry.error, "");

  // The identifier comes after the mode option here, so the whole line must be parsed before
  // anything is printed.
  AgentEntry configured;
  EXPECT_EQ(configured.run({"--print-mac-device-id", "--lan-api-mac-device-id", "mac-0123"}), 0);
  EXPECT_EQ(configured.output(), "mac-0123\n");
}

// "--log-file FILE" is taken off the line and sends the output to FILE before anything is said, so
// that a refused start's own line is in the file; the rest of the line is read as given.
TEST(KestrovaAgentMain, LogFileTakesTheOutputBeforeAnythingIsSaid) {
  AgentEntry entry;
  EXPECT_EQ(entry.run({"--log-file", "/logs/agent.log", "--lan-api-token", "t", "--print-mac-device-id"}), 0);
  EXPECT_EQ(entry.outputSentTo, std::vector<std::filesystem::path>{"/logs/agent.log"});
  EXPECT_EQ(entry.output(), "mac-agent-studio-mac-local\n");

  // The bad value stands before "--log-file" on the line, yet the marker comes first in the
  // captured text: the option is looked for before the rest is parsed.
  AgentEntry refused;
  EXPECT_EQ(refused.run({"--scan-interval", "banana", "--log-file", "/logs/agent.log"}), 1);
  EXPECT_EQ(refused.error,
            "[output sent to /logs/agent.log]KestrovaAgent error: Invalid value for --scan-interval: banana\n");

  // Without a file name there is nowhere to send the output, so the refusal goes to the original
  // standard error and no redirection is tried.
  AgentEntry missing;
  EXPECT_EQ(missing.run({"--run", "--log-file"}), 1);
  EXPECT_EQ(missing.error, "KestrovaAgent error: Missing value after --log-file\n");
  EXPECT_TRUE(missing.outputSentTo.empty());
}

// The status is shown as the file holds it; whether its writer still runs goes to standard error
// and the exit status. "Running" is holding the state folder's lock, which this test process
// takes where a row needs an agent that runs.
TEST(KestrovaAgentMain, StatusModeSaysWhenTheAgentThatWroteTheStatusIsNotRunning) {
  // The test process plays the running agent: its id is one that certainly exists, and it is also
  // the id that the lock's holder is reported under.
  const std::string self = std::to_string(::getpid());
  const std::string gone = "4194304";  // above any process id the system hands out
  struct Case {
    const char* name;
    std::optional<std::string> document;  // status.json; none: no file
    bool lockHeldHere;
    int exitStatus;
    std::string error;  // "<state>" stands for the state folder
  };
  // Exit status 0 needs the recorded process and the lock holder to agree. This process's id with
  // the lock held gives 0, the same id without the lock gives 3, and a stopped id with the lock
  // held gives 3 and names both processes. A damaged document holds no readable id, so there the
  // lock alone decides between 0 and 3. No file and no lock is not an error.
  const Case cases[] = {
      {"no status yet", std::nullopt, false, 0, ""},
      {"running", R"({"processIdentifier": )" + self + "}", true, 0, ""},
      {"damaged, an agent runs", "{\n  \"damaged\" : tru", true, 0, ""},
      {"stopped", R"({"processIdentifier": )" + gone + "}", false, 3,
       "KestrovaAgent is not running: the agent that wrote this status (pid " + gone + ") has stopped\n"},
      // The process id lives on in a process that is no agent on this folder.
      {"id in use by another process", R"({"processIdentifier": )" + self + "}", false, 3,
       "KestrovaAgent is not running: the agent that wrote this status (pid " + self + ") has stopped\n"},
      {"damaged, no agent", "{\n  \"damaged\" : tru", false, 3,
       "KestrovaAgent is not running on the state folder <state>\n"},
      {"a new agent has not written yet", R"({"processIdentifier": )" + gone + "}", true, 3,
       "KestrovaAgent (pid " + self + ") has not written its status yet; the agent that wrote this status (pid " +
           gone + ") has stopped\n"},
  };
  for (const Case& c : cases) {
    AgentEntry entry;
    const auto state = entry.home / "state";
    std::filesystem::create_directories(state);
    if (c.document) entry.home.write("state/status.json", *c.document);
    // Lives until the end of the iteration, so the lock is still held while run() looks at the
    // folder, and is released before the next row.
    std::optional<AgentStateLock> lock;
    if (c.lockHeldHere) lock = AgentStateLock::take(state);

    EXPECT_EQ(entry.run({"--status", "--state-dir", state.string()}), c.exitStatus) << c.name << "\n" << entry.error;
    // Shown as it is, never decoded for showing.
    EXPECT_EQ(entry.output(), c.document ? *c.document + "\n"
                                         : "KestrovaAgent status not found at " + (state / "status.json").string() +
                                               "\n")
        << c.name;
    std::string expectedError = c.error;
    // Each row has a home of its own, so the folder's path is not known when the table is built.
    // The placeholder is seven characters long and only its first occurrence is replaced.
    if (const auto at = expectedError.find("<state>"); at != std::string::npos) {
      expectedError.replace(at, 7, state.string());
    }
    EXPECT_EQ(entry.error, expectedError) << c.name;
  }
}

// The stored arguments ask for "--run" and the command line adds "--status" after them. No runtime
// is supplied, so the run can only succeed if the later mode wins, and the printed path proves
// that the stored "--state-dir" was read too.
TEST(KestrovaAgentMain, ExpandsTheRunConfigurationBeforeParsing) {
  AgentEntry entry;
  const auto state = entry.home / "state";
  entry.home.write(".local/share/Kestrova/agent-config.json",
                   R"({"version": 1, "source": "setup", "arguments": ["--run", "--state-dir", ")" + state.string() +
                       R"("]})");
  EXPECT_EQ(entry.run({"--run-config", "--status"}), 0) << entry.error;
  EXPECT_EQ(entry.output(), "KestrovaAgent status not found at " + (state / "status.json").string() + "\n");
}

// The rows cover errors from the settings file, from parsing and from starting a mode. All of them
// share one form: status 1, the message on standard error and nothing on standard output.
TEST(KestrovaAgentMain, FatalErrorsPrintOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string configFile;  // written to <support>/agent-config.json when not empty
    std::string line;
  };
  const Case cases[] = {
      {{"--run-config"}, R"({"version": 2, "source": "setup", "arguments": ["--once"]})",
       "KestrovaAgent error: The settings file is from a newer version (2).\n"},
      {{"--lan-api-port", "0"}, "", "KestrovaAgent error: Invalid value for --lan-api-port: 0\n"},
      {{"--once", "--state-dir"}, "", "KestrovaAgent error: Missing value after --state-dir\n"},
      {{"--menu-bar"}, "",
       "KestrovaAgent error: The menu-bar role is not available in this build yet; run without --menu-bar for the "
       "agent\n"},
      {{"--once"}, "", "KestrovaAgent error: Invalid argument: agent runtime is unavailable\n"},
      // Only an argument the parser does not know points to the help.
      {{"--bogus"}, "", "KestrovaAgent error: Invalid argument: --bogus\nTry 'KestrovaAgent --help'.\n"},
      {{"--once", "photos"}, "", "KestrovaAgent error: Invalid argument: photos\nTry 'KestrovaAgent --help'.\n"},
      {{"--run-config"}, R"({"version": 1, "source": "setup", "arguments": ["--no-such"]})",
       "KestrovaAgent error: Invalid argument: --no-such\nTry 'KestrovaAgent --help'.\n"},
  };
  for (const auto& c : cases) {
    AgentEntry entry;
    // Only the rows with "--run-config" carry a file; the others run in an empty home.
    if (!c.configFile.empty()) entry.home.write(".local/share/Kestrova/agent-config.json", c.configFile);
    EXPECT_EQ(entry.run(c.arguments), 1);
    EXPECT_EQ(entry.error, c.line);
    EXPECT_EQ(entry.output(), "");
    EXPECT_TRUE(entry.logged.empty());  // the fatal line never passes through the limiter
  }

  // The version is accepted, but "source", which the valid files in these tests carry, is absent.
  // Only the file's name is looked for in the message, so its wording may change freely.
  AgentEntry damaged;
  damaged.home.write(".local/share/Kestrova/agent-config.json", R"({"version": 1, "arguments": []})");
  EXPECT_EQ(damaged.run({"--run-config"}), 1);
  EXPECT_NE(damaged.error.find("agent-config.json"), std::string::npos) << damaged.error;
}

// Help wins wherever it stands, even after an unknown argument or beside another mode. The fake
// runtime is supplied so that a mode started by mistake would show up in runtimeCalls.
TEST(KestrovaAgentMain, HelpListsEveryOptionOnStandardOutput) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--once", "--bogus", "--help"}, {"--menu-bar", "-h"}}) {
    AgentEntry entry;
    EXPECT_EQ(entry.run(arguments, true), 0);
    EXPECT_EQ(entry.output(), KestrovaAgentMain::helpText());
    EXPECT_EQ(entry.error, "");
    EXPECT_TRUE(entry.runtimeCalls.empty());
  }
  const std::string help = KestrovaAgentMain::helpText();
  for (const auto& option : AgentConfiguration::optionHelp()) {
    // The line break, the indent and the space after the name make this match the option's own
    // entry. A mention inside another description, or a longer option that begins with the same
    // letters, does not count.
    EXPECT_NE(help.find("\n  " + option.name + " "), std::string::npos) << option.name;
  }
  // The loop above covers what AgentConfiguration lists, so the options of the entry itself are
  // looked for by name.
  for (const auto* entryOption : {"--first-run", "--run-config [FILE]", "--menu-bar", "-h, --help"}) {
    EXPECT_NE(help.find(entryOption), std::string::npos) << entryOption;
  }
}

TEST(KestrovaAgentMain, FirstRunSetsUpOnceThenRunsFromTheStoredConfiguration) {
  AgentEntry entry;
  int setups = 0;
  const auto config = entry.support() / "agent-config.json";
  // Stands in for the real setup and keeps its contract: true when it has just written a
  // configuration, false when one was already there. That result decides whether the "set up" line
  // is logged.
  entry.ensureFirstRunSetup = [&](const AgentSetupPaths& paths, const AgentSetupOptions&) {
    EXPECT_EQ(paths.support, entry.support());
    if (std::filesystem::exists(config)) return false;
    ++setups;
    entry.home.write(".local/share/Kestrova/agent-config.json",
                     R"({"version": 1, "source": "setup", "arguments": ["--run"]})");
    return true;
  };
  // Arguments after it come after the stored ones, so they win.
  EXPECT_EQ(entry.run({"--first-run", "--once"}, true), 0) << entry.error;
  // The stored "--run" alone would have recorded "runForever".
  EXPECT_EQ(entry.runtimeCalls, std::vector<std::string>{"tickOnce"});
  ASSERT_EQ(entry.logged.size(), 1u);
  EXPECT_NE(entry.logged[0].find("first run: set up " + entry.support().string()), std::string::npos);

  // The second run uses the same home, so it finds the configuration written by the first; the
  // lists are emptied to show only what this run adds.
  entry.logged.clear();
  entry.runtimeCalls.clear();
  EXPECT_EQ(entry.run({"--first-run", "--once"}, true), 0) << entry.error;
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(entry.logged.empty());
  EXPECT_EQ(entry.runtimeCalls, std::vector<std::string>{"tickOnce"});

  // No setup function is set here, and the existing configuration is enough for "--first-run" to
  // go on. The "--status" after it then chooses the mode.
  AgentEntry stored;
  stored.home.write(".local/share/Kestrova/agent-config.json", R"({"version": 1, "source": "setup", "arguments": []})");
  EXPECT_EQ(stored.run({"--first-run", "--status"}), 0) << stored.error;
  EXPECT_NE(stored.output().find("status not found"), std::string::npos);
}

// The ports given beside "--first-run" are the ones it records, so that the next run from the
// stored configuration serves where this one did; an existing configuration is kept, and a port
// that then holds for one run only is logged as such.
TEST(KestrovaAgentMain, FirstRunRecordsThePortsItIsGiven) {
  struct Case {
    std::vector<std::string> arguments;
    std::int64_t httpPort;
    std::int64_t httpsPort;
  };
  // Ports not given fall back to 18783 and 18784. In the last row the options stand on both sides
  // of "--first-run", the sign in "+19784" is accepted, and of the two HTTP ports, 1 and 19783,
  // the later one is recorded.
  const Case cases[] = {
      {{"--first-run", "--once"}, 18783, 18784},
      {{"--first-run", "--lan-api-port", "19783", "--once"}, 19783, 18784},
      {{"--lan-api-https-port", "+19784", "--first-run", "--lan-api-port", "1", "--lan-api-port", "19783", "--once"},
       19783, 19784},
  };
  for (const auto& c : cases) {
    AgentEntry entry;
    std::optional<AgentSetupOptions> recorded;
    // Besides keeping the options it writes a configuration, because the run goes on to read that
    // file once setup returns.
    entry.ensureFirstRunSetup = [&](const AgentSetupPaths&, const AgentSetupOptions& options) {
      recorded = options;
      entry.home.write(".local/share/Kestrova/agent-config.json", R"({"version": 1, "source": "setup", "arguments": []})");
      return true;
    };
    EXPECT_EQ(entry.run(c.arguments, true), 0) << entry.error;
    // Stops the test before the empty optional would be dereferenced if setup was never called.
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->httpPort, c.httpPort);
    EXPECT_EQ(recorded->httpsPort, c.httpsPort);
  }

  // A refused port stops the run before anything is set up.
  AgentEntry refused;
  bool setUp = false;
  // The assignment doubles as the return value, so setUp turns true exactly when setup is called.
  refused.ensureFirstRunSetup = [&](const AgentSetupPaths&, const AgentSetupOptions&) { return setUp = true; };
  EXPECT_EQ(refused.run({"--first-run", "--lan-api-https-port", "0"}, true), 1);
  EXPECT_EQ(refused.error, "KestrovaAgent error: Invalid value for --lan-api-https-port: 0\n");
  EXPECT_FALSE(setUp);

  AgentEntry existing;
  // Returning false says that a configuration was already there and has been kept.
  existing.ensureFirstRunSetup = [](const AgentSetupPaths&, const AgentSetupOptions&) { return false; };
  const auto config = existing.home.write(".local/share/Kestrova/agent-config.json",
                                          R"({"version": 1, "source": "setup", "arguments": ["--lan-api-port", )"
                                          R"("18783", "--lan-api-https-port", "18784"]})");
  // Only the HTTP port differs from the stored one, 19783 against 18783. The HTTPS port repeats
  // the stored 18784, so exactly one line is expected in the log.
  EXPECT_EQ(existing.run({"--first-run", "--lan-api-port", "19783", "--lan-api-https-port", "18784", "--once"}, true),
            0)
      << existing.error;
  EXPECT_EQ(existing.logged, std::vector<std::string>{"2023-11-14T22:13:20Z KestrovaAgent: first run: " +
                                                      config.string() +
                                                      " is kept as it is; --lan-api-port 19783 holds for this run "
                                                      "only (stored: 18783)"});
}

// Each mistake on the command line says what is wrong and what to do instead; only an unknown
// argument points to the help.
TEST(KestrovaAgentMain, CommandLineMistakesSayWhatToDo) {
  TemporaryFolder place;
  const auto file = place.write("notes.txt", "x");
  const auto registry = place.write("paired-devices.json", "{}");
  const std::string tray =
      "Choosing a folder interactively is done in the tray (KestrovaAgent --menu-bar); here, name the folder with "
      "--authorize-root-path PATH";
  const std::string noToken =
      "--enable-lan-api needs a bearer token or a device registry: add --lan-api-token-file FILE (the first line of "
      "FILE is the token) or --lan-api-device-registry FILE (paired phones only); 'KestrovaAgent --first-run' "
      "creates both and runs from its setup";
  const std::string bearerWithoutToken =
      "--lan-api-allow-bearer needs a bearer token: add --lan-api-token-file FILE (the first line of FILE is the "
      "token); 'KestrovaAgent --first-run' creates one and runs from its setup";
  // An empty `error` means that nothing at all may appear on standard error; otherwise the loop
  // adds the common prefix and the line break.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
    std::string error;  // after "KestrovaAgent error: "
  };
  // "--version" wins over an unknown argument that follows it. In the last row the registry
  // satisfies "--enable-lan-api", but "--lan-api-allow-bearer" still demands a token of its own.
  const Case cases[] = {
      {{"--version"}, 0, std::string("KestrovaAgent ") + agentVersion() + "\n", ""},
      {{"--once", "--version", "--bogus"}, 0, std::string("KestrovaAgent ") + agentVersion() + "\n", ""},
      {{"--authorize-root"}, 1, "", tray},
      {{"--authorize-root-path", (place / "gone").string()}, 1, "",
       "Invalid value for --authorize-root-path: " + (place / "gone").string() + " (no such folder)"},
      {{"--authorize-root-path", file.string()}, 1, "",
       "Invalid value for --authorize-root-path: " + file.string() + " (is a file, not a folder)"},
      {{"--run", "--enable-lan-api"}, 1, "", noToken},
      {{"--enable-lan-api", "--lan-api-device-registry", registry.string(), "--lan-api-allow-bearer"}, 1, "",
       bearerWithoutToken},
  };
  for (const auto& c : cases) {
    // Uses the real AgentRuntime, because the fake would accept any folder and any LAN settings.
    AgentEntry entry;
    EXPECT_EQ(entry.run(c.arguments, false, "", true), c.status) << c.arguments.front();
    EXPECT_EQ(entry.output(), c.output);
    EXPECT_EQ(entry.error, c.error.empty() ? "" : "KestrovaAgent error: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(entry.support() / "Agent")) << "nothing starts";
  }
}

TEST(KestrovaAgentMain, AFolderTheAgentWritesThatTakesNoFileStopsItBeforeTheBanner) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not hold the superuser back; AgentCommandLineEndToEnd covers it";
  struct Case {
    const char* mode;
    const char* readOnly;  // below the home folder
  };
  // Each row locks one folder and leaves the others writable, so checking the state folder alone
  // would not pass. The "support" row is reached through the device registry, whose file lies in
  // that folder.
  const Case cases[] = {{"--run", "state"}, {"--once", "state"}, {"--run", "state/ProviderSnapshot"}, {"--run", "support"}};
  for (const auto& c : cases) {
    AgentEntry entry;
    const auto state = entry.home / "state";
    std::filesystem::create_directories(state / "ProviderSnapshot");
    std::filesystem::create_directories(entry.home / "support");
    const auto readOnly = entry.home / c.readOnly;
    // Read and search permission remain, so the folder can still be entered and listed; only
    // creating a file in it fails.
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // The fake runtime is supplied so that the refusal cannot come from a missing one; its empty
    // call list then shows that no mode was started.
    EXPECT_EQ(entry.run({c.mode, "--state-dir", state.string(), "--lan-api-device-registry",
                         (entry.home / "support/paired-devices.json").string()},
                        true),
              1);
    EXPECT_EQ(entry.error, "KestrovaAgent error: Cannot write to " + readOnly.string() +
                               " (Permission denied), where the agent keeps its state: make the folder writable for "
                               "this user\n");
    EXPECT_TRUE(entry.runtimeCalls.empty());
    // Gives the write permission back before the entry goes out of scope, so that the temporary
    // home can be removed. The checks above are EXPECT rather than ASSERT so that this line is
    // reached after a failure.
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
  }
}

// The token options are given as a, r, a second LAN token b, then the mode. The fake clock does
// not move between them, so the time stamps are equal and the two remaining lines keep the order
// of the options.
TEST(KestrovaAgentMain, LogsEachWarningThenRunsTheMode) {
  AgentEntry entry;
  EXPECT_EQ(entry.run({"--lan-api-token", "a", "--relay-bridge-token", "r", "--lan-api-token", "b", "--once"}, true), 0);
  EXPECT_EQ(entry.runtimeCalls, std::vector<std::string>{"tickOnce"});
  // The repeated warning is the same text, so the limiter swallows it.
  EXPECT_EQ(entry.logged,
            (std::vector<std::string>{
                "2023-11-14T22:13:20Z KestrovaAgent: warning: --lan-api-token exposes the token in the process list; "
                "use --lan-api-token-file",
                "2023-11-14T22:13:20Z KestrovaAgent: warning: --relay-bridge-token exposes the token in the process "
                "list and is never renewed; use --relay-bridge-token-file",
            }));

  // The fake does not look at the path, so this checks only that the option selects the mode and
  // that its output is passed on.
  AgentEntry authorize;
  EXPECT_EQ(authorize.run({"--authorize-root-path", "/srv/photos"}, true), 0);
  EXPECT_EQ(authorize.runtimeCalls, std::vector<std::string>{"authorizeRoot"});
  EXPECT_EQ(authorize.output(), "{}\n");
}

TEST(KestrovaAgentMain, OnceModeOfTheRealAgentWritesTheSnapshotAndItsJournal) {
  TemporaryFolder home;
  std::filesystem::create_directories(home / "served/docs");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the agent scans it.
  std::ofstream(home / "served/docs/a.txt") << "a";
  const auto state = home / "state";
  std::vector<std::string> arguments{"KestrovaAgent", "--once", "--state-dir", state.string(), "--root",
                                     (home / "served").string()};
  // Points into the strings of `arguments`, which must not be changed or destroyed while these
  // pointers are in use.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  AgentProcess process = AgentProcess::current(static_cast<int>(argv.size()), argv.data());
  // Replaces the paths taken from the environment, so that the run stays inside the temporary home
  // instead of the user's own.
  process.setupPaths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  std::string error;
  process.writeStandardError = [&](std::string_view line) { error += line; };

  ASSERT_EQ(KestrovaAgentMain::run(process), 0) << error;
  // The folder, its subfolder and the file; three creations written to the journal.
  EXPECT_TRUE(error.starts_with("once: 1 root, 3 items, 3 changes written, ")) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(state / "ProviderSnapshot/provider-snapshot.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(state / "item-identities.json"));
  // Reads the journal back from disk through a new queue, so the count of 3 confirms the summary
  // line independently.
  EXPECT_EQ(ProviderSnapshotOperationQueue(state / "sync-operations.jsonl").status().pendingOperationCount, 3);
  EXPECT_TRUE(std::filesystem::is_regular_file(state / "status.json"));
}

}  // namespace kestrova_agent_main_test
}  // namespace kestrova
