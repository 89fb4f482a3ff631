/*
 * Checks the byte keys that order v3 listings against three references: a stored fixture, a
 * separate Python script, and hand-written expectations. The fixture supplies names and kinds for
 * the first two, and the script's output must match it line by line. Running the script needs a
 * child process whose output is read through a pipe; that test is skipped when no output can be
 * obtained. A short test of random hex text follows at the end.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/v3/V3RandomHex.h"
#include "core/v3/V3SortKey.h"
#include "platform/encoding/Hex.h"
#include "platform/json/Json.h"

// POSIX leaves this declaration to the program. It hands the child the same environment as the
// test.
extern char** environ;

namespace kestrova {
namespace v3_sort_key_test {

const std::string fixtureDir = std::string(KESTROVA_FIXTURES_DIR) + "/v3";

struct SortKeyCase {
  std::string name;
  V3ItemKind kind;
  // Compared as text with Hex::encode's output, so the digits must use the same letter case.
  std::string keyHex;
};

// The fixture: names (non-ASCII written as \u escapes) with kinds and their keys in hex.
std::vector<SortKeyCase> loadFixture() {
  std::ifstream file(fixtureDir + "/sort-keys.json");
  std::stringstream contents;
  contents << file.rdbuf();
  const JsonValue root = JsonParser::parse(contents.str());
  std::vector<SortKeyCase> cases;
  for (const auto& entry : JsonReader(root, JsonFormat{}).elements()) {
    cases.push_back({entry.decode<std::string>("name"), entry.decode<V3ItemKind>("kind"), entry.decode<std::string>("key")});
  }
  return cases;
}

// Runs `argv` without a shell and returns its standard output, or nothing when it cannot start or
// does not exit with 0.
std::optional<std::string> outputOf(const std::vector<std::string>& argv) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end. The read end is closed there
  // because just the parent reads.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  std::vector<char*> arguments;
  // The pointers refer to the strings in argv, which stay alive for the whole call. The cast is
  // needed because posix_spawnp takes non-const char pointers; the null added afterwards marks the
  // end of the list.
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t child = 0;
  // Searches PATH when the program name has no slash. It returns an error number directly and does
  // not use -1 with errno, hence the later comparison with 0.
  const int spawned = ::posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
  // The file actions are no longer needed once the spawn has returned. The parent then closes its
  // own write end before reading; while that stayed open, read would never report the end of the
  // output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  std::string output;
  // The output is drained before waitpid. Waiting first could hang, because a child that fills the
  // pipe blocks until someone reads.
  if (spawned == 0) {
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(count));
  }
  ::close(pipeEnds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // A child ended by a signal fails WIFEXITED and counts as a failure, just like a non-zero exit
  // code.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

TEST(V3SortKey, MatchesTheFixtureBytes) {
  const auto cases = loadFixture();
  // Keeps the loop from passing emptily if the fixture were cut down; more than 40 entries must be
  // present.
  ASSERT_GT(cases.size(), 40u);
  for (const auto& c : cases) {
    EXPECT_EQ(Hex::encode(V3SortKey::make(c.name, c.kind)), c.keyHex) << c.keyHex;
  }
}

TEST(V3SortKey, AgreesWithAnIndependentOracle) {
  const auto cases = loadFixture();
  const std::string script = fixtureDir + "/sort_key_oracle.py";
  const std::string fixture = fixtureDir + "/sort-keys.json";
  // Debian's interpreter first: its Unicode data is the one the fixture was checked with.
  std::optional<std::string> output = outputOf({"/usr/bin/python3", script, fixture});
  // The second attempt finds python3 through PATH and also runs when the first interpreter started
  // but the script did not exit with 0.
  if (!output) output = outputOf({"python3", script, fixture});
  if (!output) GTEST_SKIP() << "no python3 to run the oracle";

  std::istringstream lines(*output);
  std::string line;
  size_t index = 0;
  while (std::getline(lines, line)) {
    // Output line n belongs to fixture entry n. Surplus lines must stop the test here, before
    // cases is indexed past its end; too few lines are caught by the count after the loop.
    ASSERT_LT(index, cases.size());
    EXPECT_EQ(Hex::encode(V3SortKey::make(cases[index].name, cases[index].kind)), line) << "entry " << index;
    ++index;
  }
  EXPECT_EQ(index, cases.size());
}

TEST(V3SortKey, OrdersFoldersFirstThenFoldedNames) {
  const Bytes lateFolder = V3SortKey::make("zebra", V3ItemKind::folder);
  const Bytes earlyFile = V3SortKey::make("Aardvark", V3ItemKind::file);
  // The kind outranks the name. As the empty names below show, a folder's key starts with 0x00 and
  // a file's with 0x01, so "zebra" the folder precedes "Aardvark" the file.
  EXPECT_TRUE(V3SortKey::precedes(lateFolder, earlyFile));
  EXPECT_FALSE(V3SortKey::precedes(earlyFile, lateFolder));
  // Packages sort among folders, and case is folded, so both calls give the same key. Equal keys
  // are therefore possible for different items.
  EXPECT_EQ(V3SortKey::make("Build", V3ItemKind::folder), V3SortKey::make("build", V3ItemKind::package));
  EXPECT_EQ(V3SortKey::make("", V3ItemKind::folder), Bytes{0x00});
  EXPECT_EQ(V3SortKey::make("", V3ItemKind::file), Bytes{0x01});

  // A listing sorted by key: case and accents fold, bytes above 0x7F compare unsigned.
  std::vector<std::pair<std::string, V3ItemKind>> names{
      {"\xC3\xA9t\xC3\xA9", V3ItemKind::file},  // été
      {"Beta", V3ItemKind::file},
      {"alpha", V3ItemKind::file},
      {"Zoo", V3ItemKind::folder},
      {"ALPHA2", V3ItemKind::file},
  };
  // std::sort needs a strict ordering, which precedes provides. "Zoo" leads as the one folder, and
  // "alpha" comes before "ALPHA2" because its folded name is a prefix of the other.
  std::sort(names.begin(), names.end(), [](const auto& left, const auto& right) {
    return V3SortKey::precedes(V3SortKey::make(left.first, left.second), V3SortKey::make(right.first, right.second));
  });
  std::vector<std::string> order;
  for (const auto& entry : names) order.push_back(entry.first);
  EXPECT_EQ(order, (std::vector<std::string>{"Zoo", "alpha", "ALPHA2", "Beta", "\xC3\xA9t\xC3\xA9"}));
}

// A key that is a prefix of another comes first, and a key never precedes itself. The 0x80 check
// guards against signed bytes, where 0x80 would be -128 and sort before 0x7F.
TEST(V3SortKey, PrecedesIsAStrictByteOrder) {
  const Bytes key{0x01, 0x61};
  const Bytes longer{0x01, 0x61, 0x00};
  EXPECT_TRUE(V3SortKey::precedes(key, longer));
  EXPECT_FALSE(V3SortKey::precedes(longer, key));
  EXPECT_FALSE(V3SortKey::precedes(key, key));
  EXPECT_TRUE(V3SortKey::precedes(Bytes{0x01, 0x7F}, Bytes{0x01, 0x80}));
}

// The argument counts bytes, not digits: 8 gives 16 characters and 0 gives an empty string.
TEST(V3RandomHex, WritesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(v3RandomHex(0), "");
  const std::string epoch = v3RandomHex(8);
  EXPECT_EQ(epoch.size(), 16u);
  EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(v3RandomHex(16).size(), 32u);
  // Two separate calls must differ; with 16 random bytes each, a match by chance is too unlikely
  // to disturb the test.
  EXPECT_NE(v3RandomHex(16), v3RandomHex(16));
}

}  // namespace v3_sort_key_test
}  // namespace kestrova
