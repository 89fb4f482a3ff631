/*
 * Checks a request log that appends one JSON object per line and renames the full file to ".1"
 * when the next line would pass a byte cap. The tests that touch the disk append through the log
 * and read the file back as plain lines, so they judge what was written rather than the log's own
 * state. Helpers for rounding, paths and addresses are checked from tables of inputs and results.
 * The last test drives the log through an engine with scripted connections, a stub router and a
 * fake clock.
 */
#include "agent/server/LanRequestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/server/LanRequestEngine.h"
#include "platform/json/JsonWriter.h"
#include "agent/server/LanServerTestSupport.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace lan_request_log_test {

using testing::ScriptedConnectionIO;
using testing::StubRouter;

class RequestLog : public ::testing::Test {
 protected:

  std::filesystem::path logFile() const { return folder / "logs" / "requests.jsonl"; }
  // A missing file gives an empty vector rather than an error, which lets the tests below count an
  // absent older generation as zero lines.
  std::vector<std::string> lines(const std::filesystem::path& file) const {
    std::ifstream stream(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(stream, line);) all.push_back(line);
    return all;
  }
  // The times fall between printable values: 7,900 microseconds is 7.9 ms and is logged as .007,
  // so the fraction is cut, while 1,250,000 ns is 1.25 ms and is rounded up to 1.3.
  static LanRequestLogEntry sampleEntry() {
    LanRequestLogEntry entry;
    entry.time = dates::fromWholeSeconds(1'714'564'800) + std::chrono::microseconds(7'900);
    entry.remote = "192.168.1.20";
    entry.transport = "HTTP";
    entry.method = "GET";
    entry.path = "/kestrova/v2/changes?since=12";
    entry.auth = "ok";
    entry.status = 200;
    entry.bytes = 512;
    entry.ms = LanRequestLogEntry::milliseconds(1'250'000);
    return entry;
  }

  testing::TemporaryFolder folder;
};

TEST_F(RequestLog, WritesSortedKeysMillisecondTimesAndBareSlashes) {
  LanRequestLog log(logFile(), 5242880);
  log.append(sampleEntry());
  LanRequestLogEntry sparse = sampleEntry();
  // Unset optionals must drop their keys from the line, not appear as null.
  sparse.remote.reset();
  sparse.method.reset();
  sparse.path.reset();
  sparse.status.reset();
  sparse.auth = "none";
  sparse.time = dates::fromWholeSeconds(1'714'564'800);
  sparse.ms = 2;
  log.append(sparse);

  EXPECT_EQ(lines(logFile()),
            (std::vector<std::string>{
                R"({"auth":"ok","bytes":512,"method":"GET","ms":1.3,"path":"/kestrova/v2/changes?since=12","remote":"192.168.1.20","status":200,"time":"2024-05-01T12:00:00.007Z","transport":"HTTP"})",
                R"({"auth":"none","bytes":512,"ms":2,"time":"2024-05-01T12:00:00.000Z","transport":"HTTP"})",
            }));
}

TEST_F(RequestLog, RoundsElapsedTimeToATenthOfAMillisecond) {
  struct Case {
    std::int64_t nanoseconds;
    double ms;
  };
  // Half a tenth goes up: 0.05 ms gives 0.1, and one nanosecond less gives 0. EXPECT_EQ compares
  // doubles exactly, so the result must be the very value the literal has.
  const Case cases[] = {{1'250'000, 1.3}, {1'249'999, 1.2}, {0, 0}, {50'000, 0.1}, {49'999, 0}, {123'456'789, 123.5}};
  for (const auto& c : cases) EXPECT_EQ(LanRequestLogEntry::milliseconds(c.nanoseconds), c.ms) << c.nanoseconds;
}

TEST_F(RequestLog, CreatesAPrivateFolderAndFile) {
  LanRequestLog log(logFile(), 5242880);
  log.append(sampleEntry());
  struct stat folderStatus {};
  struct stat fileStatus {};
  ASSERT_EQ(::stat(logFile().parent_path().c_str(), &folderStatus), 0);
  ASSERT_EQ(::stat(logFile().c_str(), &fileStatus), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits.
  EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);
  EXPECT_EQ(fileStatus.st_mode & 0777, 0600u);
}

TEST_F(RequestLog, RotatesToTheOlderGenerationWhenTheNextLineWouldPassTheCap) {
  // The cap counts bytes, newline included. The exact-fit check holds only while this encoding
  // matches what the log writes, byte for byte.
  const std::string line = JsonWriter::write(encodeJson(sampleEntry(), JsonFormat{}), JsonFormat{}) + "\n";
  const auto size = static_cast<std::int64_t>(line.size());
  const auto older = std::filesystem::path(logFile().string() + ".1");

  // Two lines fit exactly: no rotation at the cap itself.
  LanRequestLog log(logFile(), 2 * size);
  log.append(sampleEntry());
  log.append(sampleEntry());
  EXPECT_EQ(lines(logFile()).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(older));

  // The third would pass it: the file becomes ".1" and the line starts a new file.
  std::ofstream(older) << "previous generation\n";
  log.append(sampleEntry());
  EXPECT_EQ(lines(logFile()).size(), 1u);
  // Two lines, not three: rotation replaces the planted generation instead of adding to it.
  EXPECT_EQ(lines(older).size(), 2u);

  // A line longer than the cap still goes whole into an empty file, and the next append rotates.
  LanRequestLog tiny(folder / "tiny" / "requests.jsonl", 10);
  tiny.append(sampleEntry());
  tiny.append(sampleEntry());
  EXPECT_EQ(lines(folder / "tiny" / "requests.jsonl").size(), 1u);
  EXPECT_EQ(lines(folder / "tiny" / "requests.jsonl.1").size(), 1u);
}

// The log has to go by the file as it now stands at its path. After a cut to one line, that line
// plus the next makes exactly the cap of two, so the line is appended; a size remembered from the
// earlier appends would have caused a rotation.
TEST_F(RequestLog, FollowsAFileThatSomeoneElseRemovedMovedOrCut) {
  const std::string line = JsonWriter::write(encodeJson(sampleEntry(), JsonFormat{}), JsonFormat{}) + "\n";
  const auto size = static_cast<std::int64_t>(line.size());
  const auto older = std::filesystem::path(logFile().string() + ".1");
  const auto moved = folder / "theirs.jsonl";
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // after two lines, which fill the file to its cap
    std::size_t linesAfter;           // in the file after one more append
    std::size_t olderLines;           // in "<name>.1"; 0: there is none
  };
  const Case cases[] = {
      {"nothing", [] {}, 1, 2},
      {"removed", [&] { std::filesystem::remove(logFile()); }, 1, 0},
      // Rotated by another program: the line starts a new file, and their copy is left alone.
      {"moved away", [&] { std::filesystem::rename(logFile(), moved); }, 1, 0},
      // Cut to nothing: the file is no longer full, so the line is simply appended.
      {"cut", [&] { std::filesystem::resize_file(logFile(), 0); }, 1, 0},
      {"cut to one line", [&] { std::filesystem::resize_file(logFile(), static_cast<std::uintmax_t>(size)); }, 2, 0},
  };
  for (const auto& c : cases) {
    // Removing the folder also clears the ".1" file of the case before. The moved copy lies
    // outside it and survives for the check after the loop.
    std::filesystem::remove_all(logFile().parent_path());
    LanRequestLog log(logFile(), 2 * size);
    log.append(sampleEntry());
    log.append(sampleEntry());
    c.meanwhile();
    log.append(sampleEntry());
    EXPECT_EQ(lines(logFile()).size(), c.linesAfter) << c.name;
    EXPECT_EQ(lines(older).size(), c.olderLines) << c.name;
  }
  EXPECT_EQ(lines(moved).size(), 2u) << "another program's copy";

  // A file removed while far from its cap is made anew at once, not after the cap's worth of lines.
  std::filesystem::remove_all(logFile().parent_path());
  LanRequestLog roomy(logFile(), 5242880);
  roomy.append(sampleEntry());
  // The folder goes too, so the append has to create both again.
  std::filesystem::remove_all(logFile().parent_path());
  roomy.append(sampleEntry());
  EXPECT_EQ(lines(logFile()).size(), 1u);
}

TEST_F(RequestLog, KeepsOnlyThePathAndTheFirstShortSinceParameter) {
  // "since=" and 122 digits make 128 characters, the longest parameter kept; with one more digit
  // it is dropped whole, not shortened.
  const std::string since128 = "since=" + std::string(122, '7');
  struct Case {
    std::string target;
    std::string logged;
  };
  // The path has its own limit of 512 characters: a slash and 511 letters pass unchanged, while
  // one letter more is cut back to 512 and marked with "...", and the since parameter still
  // follows.
  const Case cases[] = {
      {"/kestrova/v2/changes?since=12&x=1", "/kestrova/v2/changes?since=12"},
      {"/a?x=1&since=5&since=6", "/a?since=5"},
      {"/a?x=1", "/a"},
      {"/a?", "/a"},
      {"/a?&&since=1", "/a?since=1"},
      {"/a?" + since128, "/a?" + since128},
      {"/a?" + since128 + "7", "/a"},
      {"/a?sincere=1", "/a"},
      {"/" + std::string(511, 'p'), "/" + std::string(511, 'p')},
      {"/" + std::string(512, 'p') + "?since=1", "/" + std::string(511, 'p') + "...?since=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LanRequestLog::loggablePath(c.target), c.logged) << c.target;
}

TEST_F(RequestLog, NormalisesPeerAddresses) {
  struct Case {
    const char* address;
    const char* normalized;
  };
  // The mapped prefix matches in either case and goes when a dotted IPv4 address follows, so
  // ::ffff:abcd stays as it is. A zone such as %en0 is dropped.
  const Case cases[] = {
      {"::ffff:192.168.1.20", "192.168.1.20"}, {"::FFFF:10.0.0.1", "10.0.0.1"}, {"fe80::1%en0", "fe80::1"},
      {"::ffff:abcd", "::ffff:abcd"},          {"FE80::1", "FE80::1"},          {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(LanRequestLog::normalizedIP(c.address), c.normalized) << c.address;
}

TEST_F(RequestLog, RecordsWhatTheEngineSawOfEachRequest) {
  auto log = std::make_shared<LanRequestLog>(logFile(), 5242880);
  StubRouter router;
  FakeClock clock(dates::fromWholeSeconds(1'714'564'800));
  // The engine gets a bare pointer, so the log must outlive it; declared earlier, it is destroyed
  // later.
  LanRequestEngine engine({}, router, nullptr, log.get(), clock);
  const auto serve = [&](std::vector<ScriptedConnectionIO::Step> steps) {
    ScriptedConnectionIO io(clock, std::move(steps));
    engine.serve(io);
  };

  serve({});  // connected and closed without a byte: no line
  serve({{std::string(70000, 'x')}});  // a head that never ends
  router.authorize = false;
  // The nine body bytes are announced but not sent, and a 401 is still expected. The token must
  // stay out of the log: of this query, just since=3 is kept.
  serve({{"POST /kestrova/v2/status?token=secret&since=3 HTTP/1.1\r\nContent-Length: 9\r\n\r\n"}});
  router.authorize = true;
  serve({{"GET /kestrova/v1/status HTTP/1.1\r\n\r\n"}});

  const auto written = lines(logFile());
  // Four connections give three lines. A wrong count must stop the test here, because the checks
  // below index into the vector.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], R"({"auth":"none","bytes":0,"ms":0,"remote":"192.0.2.7","status":400,"time":"2024-05-01T12:00:00.000Z","transport":"HTTP"})");
  EXPECT_EQ(written[1], R"({"auth":"unauthorized","bytes":13,"method":"POST","ms":0,"path":"/kestrova/v2/status?since=3","remote":"192.0.2.7","status":401,"time":"2024-05-01T12:00:00.000Z","transport":"HTTP"})");
  EXPECT_EQ(written[2], R"({"auth":"ok","bytes":6,"method":"GET","ms":0,"path":"/kestrova/v1/status","remote":"192.0.2.7","status":200,"time":"2024-05-01T12:00:00.000Z","transport":"HTTP"})");
}

}  // namespace lan_request_log_test
}  // namespace kestrova
