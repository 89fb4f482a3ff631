/*
 * Runs small standard programs through the real runner and checks what comes back: exit status or
 * signal, captured output, and errors thrown when nothing could be started. The later tests cover
 * the limits, where the runner has to kill a child, discard output or survive a child that never
 * reads its input.
 */
#include "platform/process/CommandRunner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "support/TemporaryFolder.h"

namespace kestrova {
namespace command_runner_test {

// Takes the command by value so that tests can pass temporaries, and uses a new runner for each
// call.
CommandResult run(Command command) { return SpawnCommandRunner().run(command); }

TEST(CommandRunner, RunsArgumentVectorsWithoutAShell) {
  struct Case {
    const char* name;
    Command command;
    int exitStatus;
    std::string standardOutput;
    std::string standardError;
  };
  // The rows with sh name the shell as the program itself. In the printf row the metacharacters
  // form one argument and must come back unchanged; an implicit shell would have expanded them.
  const Case cases[] = {
      {"output and status", {{"sh", "-c", "echo out; echo err >&2; exit 3"}}, 3, "out\n", "err\n"},
      {"shell syntax stays literal", {{"printf", "%s", "$(id); rm -rf /tmp/x `x`"}}, 0, "$(id); rm -rf /tmp/x `x`", ""},
      {"input reaches the child", {{"cat"}, {}, "line one\nline two"}, 0, "line one\nline two", ""},
      {"extra environment for the child only",
       {{"sh", "-c", "printf %s \"$KESTROVA_RUNNER_TEST\""}, {{"KESTROVA_RUNNER_TEST", "secret value"}}},
       0,
       "secret value",
       ""},
  };
  for (const auto& c : cases) {
    const auto result = run(c.command);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(result.standardOutput, c.standardOutput) << c.name;
    EXPECT_EQ(result.standardError, c.standardError) << c.name;
  }
  EXPECT_EQ(::getenv("KESTROVA_RUNNER_TEST"), nullptr);
}

TEST(CommandRunner, WorkingDirectoryAndPathLookup) {
  testing::TemporaryFolder folder;
  Command command{{"pwd"}};
  command.workingDirectory = folder.path();
  EXPECT_EQ(run(command).standardOutput, folder.path().string() + "\n");
}

// A failed start is an exception carrying errno, unlike a shell, which would report exit status
// 127. An empty argument vector throws as well.
TEST(CommandRunner, AProgramThatCannotStartThrows) {
  try {
    run(Command{{"kestrova-no-such-program"}});
    FAIL() << "no error";
  } catch (const CommandError& error) {
    EXPECT_EQ(error.program(), "kestrova-no-such-program");
    EXPECT_EQ(error.errorNumber(), ENOENT);
  }
  EXPECT_THROW(run(Command{}), CommandError);
}

TEST(CommandRunner, TimeLimitSignalAndOutputCap) {
  Command sleeper{{"sleep", "30"}};
  sleeper.timeLimit = std::chrono::milliseconds(200);
  const auto slept = run(sleeper);
  EXPECT_TRUE(slept.timedOut);
  // The signal alone can't tell a timeout from an outside kill, which is why timedOut is checked
  // too.
  EXPECT_EQ(slept.terminatingSignal, SIGKILL);
  EXPECT_FALSE(slept.succeeded());

  const auto killed = run(Command{{"sh", "-c", "kill -TERM $$"}});
  // A child ended by a signal has no exit status, so -1 stands in its place.
  EXPECT_EQ(killed.exitStatus, -1);
  EXPECT_EQ(killed.terminatingSignal, SIGTERM);

  Command chatty{{"head", "-c", "300000", "/dev/zero"}};
  // Of 300000 bytes 1000 are kept, yet head must still exit normally. That requires draining the
  // excess, since an unread pipe would fill and block the child.
  chatty.outputLimit = 1000;
  const auto capped = run(chatty);
  EXPECT_TRUE(capped.succeeded());
  EXPECT_EQ(capped.standardOutput.size(), 1000u);
}

TEST(CommandRunner, AChildThatIgnoresItsInputDoesNotEndUs) {
  Command command{{"true"}};
  // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would kill this
  // test process. The 4 MiB ensure that the write can't finish before the child is gone.
  command.standardInput = std::string(4 << 20, 'x');  // more than a pipe holds
  EXPECT_TRUE(run(command).succeeded());
}

}  // namespace command_runner_test
}  // namespace kestrova
