#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <optional>
#include <random>

#include "agent/runtime/AgentHeartbeatJournal.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_heartbeat_journal_test {

using testing::TemporaryFolder;

// A pretty-printed record of about `size` bytes, as the status document is written.
std::string recordOf(std::size_t number, std::size_t size = 100) {
  std::string record = "{\n  \"record\" : " + std::to_string(number) + ",\n  \"pad\" : {\n    \"text\" : \"";
  const std::string end = "\"\n  }\n}";
  record.append(size > record.size() + end.size() ? size - record.size() - end.size() : 0, 'x');
  return record + end;
}

// Whole records, one line feed after each, until the journal reaches at least `size` bytes.
std::string journalOf(std::size_t size) {
  std::string text;
  for (std::size_t number = 0; text.size() < size; ++number) text += recordOf(number) + "\n";
  return text;
}

// The records of a journal: each starts with "{" at the start of a line. Every one must parse.
std::vector<nlohmann::json> recordsIn(const std::string& journal) {
  std::vector<nlohmann::json> records;
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t next = journal.find("\n{", start);
    next = next == std::string::npos ? journal.size() : next + 1;
    records.push_back(nlohmann::json::parse(journal.substr(start, next - start)));
    start = next;
  }
  return records;
}

TEST(AgentHeartbeatJournal, TheFirstRecordCreatesThePrivateFile) {
  TemporaryFolder folder;
  const auto file = AgentHeartbeatJournal::location(folder.path());
  AgentHeartbeatJournal::append(file, "{\n  \"a\" : 1\n}");
  AgentHeartbeatJournal::append(file, "{\n  \"a\" : 2\n}");
  EXPECT_EQ(testing::readFile(file), "{\n  \"a\" : 1\n}\n{\n  \"a\" : 2\n}\n");
  EXPECT_EQ(testing::permissionsOf(file), 0600u);
}

TEST(AgentHeartbeatJournal, BelowEightMiBAppendsInPlace) {
  TemporaryFolder folder;
  std::string existing = journalOf(AgentHeartbeatJournal::kCutThreshold - 200);
  const auto file = folder.write("heartbeat.jsonl", existing);
  AgentHeartbeatJournal::append(file, recordOf(9));
  EXPECT_EQ(testing::readFile(file), existing + recordOf(9) + "\n");
}

TEST(AgentHeartbeatJournal, AtEightMiBKeepsTheWholeRecordsOfTheLastFourMiB) {
  TemporaryFolder folder;
  const std::string existing = journalOf(AgentHeartbeatJournal::kCutThreshold);
  const auto file = folder.write("heartbeat.jsonl", existing);
  AgentHeartbeatJournal::append(file, recordOf(0));

  std::string tail = existing.substr(existing.size() - AgentHeartbeatJournal::kKeptBytes);
  tail.erase(0, tail.find("\n{") + 1);
  const std::string result = testing::readFile(file);
  EXPECT_EQ(result, tail + recordOf(0) + "\n");
  EXPECT_LE(result.size(), AgentHeartbeatJournal::kKeptBytes + recordOf(0).size() + 1);
  EXPECT_NO_THROW(recordsIn(result));  // the cut never starts inside a record
}

TEST(AgentHeartbeatJournal, ATailWithoutARecordStartIsDropped) {
  TemporaryFolder folder;
  const auto file = folder.write("heartbeat.jsonl", std::string(AgentHeartbeatJournal::kCutThreshold, 'x'));
  AgentHeartbeatJournal::append(file, "{}");
  EXPECT_EQ(testing::readFile(file), "{}\n");
}

TEST(AgentHeartbeatJournal, ATornRecordIsCutOffBeforeTheNextAppend) {
  const std::string whole = recordOf(1) + "\n" + recordOf(2) + "\n";
  const std::string longLine = "{\"compact\" : \"" + std::string(70000, 'y') + "\"}\n";
  struct Case {
    std::string existing;
    std::string kept;
  };
  const Case cases[] = {
      {whole, whole},
      {whole + "{\n  \"record\" : 3,\n  \"pa", whole},  // cut inside a line
      {whole + "{\n  \"record\" : 3,\n", whole},        // cut just after a line feed
      {whole + "{", whole},
      {whole + "{\"compact\" : 1}", whole},  // a one-line record without its line feed
      {whole + "{\"compact\" : 1}\n", whole + "{\"compact\" : 1}\n"},
      {whole + longLine, whole + longLine},  // a last line longer than the end the journal probes
      {whole + longLine.substr(0, 69000), whole},
      {"{\n  \"record\" : 3,\n", ""},  // nothing whole at all
  };
  for (const auto& c : cases) {
    TemporaryFolder folder;
    const auto file = folder.write("heartbeat.jsonl", c.existing);
    AgentHeartbeatJournal::append(file, recordOf(4));
    EXPECT_EQ(testing::readFile(file), c.kept + recordOf(4) + "\n") << c.existing.substr(0, 80);
  }
}

TEST(AgentHeartbeatJournal, TheEndOfTheLastAppendIsTrustedOnlyWhileTheFileKeepsItsSize) {
  TemporaryFolder folder;
  const auto file = AgentHeartbeatJournal::location(folder.path());
  auto end = AgentHeartbeatJournal::append(file, recordOf(1));
  end = AgentHeartbeatJournal::append(file, recordOf(2), end);
  EXPECT_EQ(end, std::filesystem::file_size(file));
  // Torn behind this writer's back (another agent killed mid-append, say): the size tells.
  std::ofstream(file, std::ios::app) << "{\n  \"record\" : 3,\n";
  end = AgentHeartbeatJournal::append(file, recordOf(4), end);
  EXPECT_EQ(testing::readFile(file), recordOf(1) + "\n" + recordOf(2) + "\n" + recordOf(4) + "\n");
  EXPECT_EQ(end, std::filesystem::file_size(file));
}

TEST(AgentHeartbeatJournal, AWriterKilledAtAnyPointLeavesOnlyWholeRecords) {
  TemporaryFolder folder;
  const auto file = AgentHeartbeatJournal::location(folder.path());
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Records of 1 MiB make writes long enough to be cut by the kill, and reach the 8 MiB cut often.
      // It trusts the end of its own last append, as the agent's tick does.
      std::optional<std::uintmax_t> end;
      for (std::size_t number = 0;; ++number) end = AgentHeartbeatJournal::append(file, recordOf(number, 1 << 20), end);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(1000, 60000)(random));  // the kill lands anywhere
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    AgentHeartbeatJournal::append(file, recordOf(round));
    const auto records = recordsIn(testing::readFile(file));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["record"], round);
  }
}

}  // namespace agent_heartbeat_journal_test
}  // namespace kestrova
