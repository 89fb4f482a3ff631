#include <gtest/gtest.h>

#include "agent/runtime/AgentHeartbeatJournal.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace {

using testing::TemporaryFolder;

// A journal of `size` bytes made of 100-byte lines (the last one possibly shorter).
std::string journalOf(std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t line = 0; text.size() < size; ++line) {
    std::string next = "record " + std::to_string(line) + " ";
    next.resize(99, 'x');
    next.push_back('\n');
    text.append(next, 0, std::min(next.size(), size - text.size()));
  }
  return text;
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
  const std::string existing = journalOf(AgentHeartbeatJournal::kCutThreshold - 1);
  const auto file = folder.write("heartbeat.jsonl", existing);
  AgentHeartbeatJournal::append(file, "new");
  EXPECT_EQ(testing::readFile(file), existing + "new\n");
}

TEST(AgentHeartbeatJournal, AtEightMiBKeepsTheWholeLinesOfTheLastFourMiB) {
  TemporaryFolder folder;
  const std::string existing = journalOf(AgentHeartbeatJournal::kCutThreshold);
  const auto file = folder.write("heartbeat.jsonl", existing);
  AgentHeartbeatJournal::append(file, "new");

  std::string tail = existing.substr(existing.size() - AgentHeartbeatJournal::kKeptBytes);
  tail.erase(0, tail.find('\n') + 1);
  const std::string result = testing::readFile(file);
  EXPECT_EQ(result, tail + "new\n");
  EXPECT_LT(result.size(), AgentHeartbeatJournal::kKeptBytes);
  EXPECT_EQ(result.rfind("record ", 0), 0u);  // starts at a line boundary
}

TEST(AgentHeartbeatJournal, ATailWithoutLineFeedIsDropped) {
  TemporaryFolder folder;
  const auto file = folder.write("heartbeat.jsonl", std::string(AgentHeartbeatJournal::kCutThreshold, 'x'));
  AgentHeartbeatJournal::append(file, "new");
  EXPECT_EQ(testing::readFile(file), "new\n");
}

}  // namespace
}  // namespace kestrova
