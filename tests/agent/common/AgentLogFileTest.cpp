#include "agent/common/AgentLogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentLogLimiter.h"
#include "platform/files/WholeFile.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_log_file_test {

using testing::TemporaryFolder;

mode_t permissionsOf(const std::filesystem::path& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 0777;
}

TEST(AgentLogFile, LinesGoToAPrivateFileInAPrivateFolder) {
  TemporaryFolder home;
  const auto folder = home.path() / "state" / "Kestrova";
  {
    AgentLogFile log(folder);
    log.append("first");
    log.append("second");
  }
  AgentLogFile reopened(folder);  // a later run appends
  reopened.append("third");
  EXPECT_EQ(WholeFile::read(folder / "agent.log"), "first\nsecond\nthird\n");
  EXPECT_EQ(permissionsOf(folder), 0700u);
  EXPECT_EQ(permissionsOf(folder / "agent.log"), 0600u);

  // A file an older run left readable to others is narrowed before the next line goes in.
  ::chmod((folder / "agent.log").c_str(), 0644);
  AgentLogFile(folder).append("fourth");
  EXPECT_EQ(permissionsOf(folder / "agent.log"), 0600u);
}

// A process started by something that cannot redirect its output (an autostart entry, with no
// shell) sends it to the log itself: both streams, appended, the folders it makes private and the
// file private, a file left with wider rights narrowed.
TEST(AgentLogFile, TakingTheStandardStreamsAppendsThemToAPrivateFile) {
  TemporaryFolder home;
  const auto folder = home.path() / "state dir" / "Kestrova";
  const auto file = folder / "agent.log";
  const auto runChild = [&](const char* out, const char* err) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        AgentLogFile::takeStandardStreams(file);
      } catch (...) {
        ::_exit(2);
      }
      const bool written = ::write(STDOUT_FILENO, out, std::strlen(out)) > 0 && ::write(STDERR_FILENO, err, std::strlen(err)) > 0;
      ::_exit(written ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  runChild("out\n", "err\n");
  EXPECT_EQ(WholeFile::read(file), "out\nerr\n");
  EXPECT_EQ(permissionsOf(home.path() / "state dir"), 0700u);
  EXPECT_EQ(permissionsOf(folder), 0700u);
  EXPECT_EQ(permissionsOf(file), 0600u);

  ::chmod(file.c_str(), 0644);
  runChild("later\n", "again\n");
  EXPECT_EQ(WholeFile::read(file), "out\nerr\nlater\nagain\n");
  EXPECT_EQ(permissionsOf(file), 0600u);
}

TEST(AgentLogFile, AFullFileMovesAsideSoTheLogStaysBounded) {
  TemporaryFolder home;
  AgentLogFile log(home.path(), 100);
  const std::string line(29, 'x');  // 30 bytes with its line end
  for (int index = 0; index < 50; ++index) log.append(std::to_string(index % 10) + line.substr(1));
  const auto current = WholeFile::read(home.path() / "agent.log");
  const auto previous = WholeFile::read(home.path() / "agent.log.1");
  EXPECT_LE(current.size(), 100u);
  EXPECT_EQ(previous.size(), 90u);  // three whole lines: a fourth would have passed 100 bytes
  EXPECT_TRUE(current.ends_with("9" + line.substr(1) + "\n"));  // the newest line is kept
  EXPECT_FALSE(std::filesystem::exists(home.path() / "agent.log.2"));
}

TEST(AgentLogFile, ThreadsNeverSplitALine) {
  TemporaryFolder home;
  AgentLogFile log(home.path());
  std::vector<std::thread> writers;
  for (char mark : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&log, mark] {
      for (int index = 0; index < 200; ++index) log.append(std::string(64, mark));
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string text = WholeFile::read(home.path() / "agent.log");
  ASSERT_EQ(text.size(), 4u * 200u * 65u);
  for (std::size_t start = 0; start < text.size(); start += 65) {
    EXPECT_EQ(text.substr(start, 64), std::string(64, text[start])) << start;
  }
}

TEST(AgentLogFile, TheLimiterWritesWhatItEmitsAndNothingItSwallows) {
  TemporaryFolder home;
  std::vector<std::string> standardError;
  AgentLogLimiter limiter(60, [&](const std::string& line) { standardError.push_back(line); });
  const Date start = dates::fromWholeSeconds(1767600550);
  limiter.log("before the file", start);
  limiter.alsoWriteTo(std::make_shared<AgentLogFile>(home.path()));
  limiter.log("disk low", "disk", start);
  limiter.log("disk low again", "disk", start + std::chrono::seconds(1));  // swallowed
  limiter.log("disk low later", "disk", start + std::chrono::seconds(61));
  EXPECT_EQ(WholeFile::read(home.path() / "agent.log"),
            "2026-01-05T08:09:10Z KestrovaAgent: disk low\n"
            "2026-01-05T08:10:11Z KestrovaAgent: disk low later (suppressed 1 repeats)\n");
  EXPECT_EQ(standardError.size(), 3u);
  limiter.alsoWriteTo(nullptr);
  limiter.log("after", start);
  EXPECT_EQ(standardError.size(), 4u);
}

// Started with its standard error appended to agent.log, as the login service, the tray and the
// autostart entry start it, the agent writes each line there once; and what goes to standard error
// alone (a fatal error, a sanitizer's report) still reaches the current file once the full one has
// been moved aside. Run in a child of its own, whose standard error may be pointed at the file.
TEST(AgentLogFile, StandardErrorIntoTheSameFileGetsEachLineOnce) {
  TemporaryFolder home;
  const auto folder = home.folder("logs");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int log = ::open((folder / "agent.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(2);
    AgentLogLimiter limiter(60, AgentLogLimiter::standardErrorSink());
    limiter.alsoWriteTo(std::make_shared<AgentLogFile>(folder, 250));  // five lines a file
    const Date start = dates::fromWholeSeconds(1767600550);
    for (int index = 0; index < 8; ++index) limiter.log("line " + std::to_string(index), start);
    const std::string fatal = "KestrovaAgent error: the end\n";
    if (::write(STDERR_FILENO, fatal.data(), fatal.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string previous = WholeFile::read(folder / "agent.log.1");
  const std::string current = WholeFile::read(folder / "agent.log");
  const std::string both = previous + current;
  for (int index = 0; index < 8; ++index) {
    const std::string line = "KestrovaAgent: line " + std::to_string(index) + "\n";
    const std::size_t first = both.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(both.find(line, first + 1), std::string::npos) << "twice: " << line;
  }
  EXPECT_TRUE(current.ends_with("KestrovaAgent error: the end\n")) << current;
}

}  // namespace agent_log_file_test
}  // namespace kestrova
