/*
 * Drives the agent runtime through single ticks, its run loop, its once mode and its folder
 * authorization, then checks the exports, status documents, log lines and files that result. Most
 * cases use a harness that supplies a controllable clock, a snapshot service that records the
 * exports asked of it and a temporary home; a case sets the clock, disk space, file events or
 * services, ticks, then decodes the status. State carries over between ticks: pending file events,
 * the last scan and the status document itself, so the order of ticks within a case matters.
 * Collaborators placed in the environment are set before the runtime is first asked for, because
 * the environment is moved into the runtime as it is built.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "agent/common/AgentDocumentFormat.h"
#include "agent/common/AgentError.h"
#include "agent/runtime/AgentHeartbeatJournal.h"
#include "agent/runtime/KestrovaAgentMain.h"
#include "agent/runtime/RuntimeTestSupport.h"
#include "agent/setup/AgentSetupOptions.h"
#include "platform/encoding/Base64.h"
#include "platform/files/ServedTemporaryName.h"
#include "platform/json/Json.h"
#include "platform/process/DescriptorLimit.h"

namespace kestrova {
namespace agent_runtime_test {

using namespace std::chrono_literals;
using testing::batchOf;
using testing::readFile;
using testing::RuntimeHarness;
using testing::TemporaryFolder;

// Golden documents, found through a folder path the build passes in as a macro. They are read or
// copied from there, never written.
const std::filesystem::path kFixtures = std::filesystem::path(KESTROVA_FIXTURES_DIR) / "agent";

// Replaces each occurrence of one text by another, scanning left to right. The search resumes
// after the inserted text, so a replacement may contain what it replaces: turning "/" into "\/" in
// "a/b" matches at 1, inserts two characters and goes on at 3, past the slash just put in. The
// text searched for must not be empty, since an empty one matches at any position and the loop
// would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs the whole entry point rather than a bare runtime, and compares the status byte for byte
// with a golden document. That works only because whatever varies between machines is pinned here:
// clock, process number, free bytes and device ID. The home path and the descriptor limit cannot
// be pinned, so they are filled into the golden text instead.
TEST(AgentRuntime, OnceModeWritesTheStatusDocumentAndItsHeartbeat) {
  TemporaryFolder home;
  // Neither "new" nor "new/state" exists yet, so the run has to create both levels; the permission
  // checks at the end look at each of them.
  const auto state = home / "new/state";
  std::filesystem::create_directories(home / "served");
  FakeClock clock(*dates::parseISO8601("2026-01-05T08:00:00Z"));
  // Drops its lines: this case judges the run by its exit code, its two output streams and its
  // files.
  AgentLogLimiter logger(60, [](const std::string&) {});
  std::ostringstream out;

  AgentProcess process;
  process.arguments = {"--once", "--state-dir", state.string(), "--root", (home / "served").string()};
  process.setupPaths = AgentSetupPaths::make(home.path().string(), std::nullopt, std::nullopt);
  process.standardOutput = &out;
  std::string error;
  process.writeStandardError = [&](std::string_view line) { error += line; };
  process.logger = &logger;
  process.clock = &clock;
  process.defaultOriginDeviceID = [] { return DeviceID("mac-agent-studio"); };
  // The entry point asks for its runtime through this factory, which is where the fixed
  // environment gets in. The environment names no snapshot service, hence the zero items in the
  // summary line.
  process.makeRuntime = [&](const AgentConfiguration& configuration, AgentLogLimiter& runtimeLogger) {
    AgentRuntimeEnvironment environment;
    environment.clock = &clock;
    environment.processIdentifier = 4242;
    environment.freeBytesProvider = [](const std::filesystem::path&) { return std::int64_t{123456789012}; };
    return std::make_unique<AgentRuntime>(configuration, runtimeLogger, std::move(environment));
  };
  ASSERT_EQ(KestrovaAgentMain::run(process), 0) << error;
  EXPECT_EQ(out.str(), "");
  // No snapshot road in this runtime, so nothing is counted or written.
  EXPECT_EQ(error, "once: 1 root, 0 items, 0 changes written, 0.0 s\n");

  const std::string status = readFile(state / "status.json");
  const std::string golden = readFile(kFixtures / "status-once.json");
  // Paths in the document carry "/" escaped; the descriptor limit is the machine's.
  const std::string expected = replaced(replaced(golden, "@HOME@", replaced(home.path().string(), "/", "\\/")),
                                        "@OPEN_FILE_LIMIT@", std::to_string(DescriptorLimit::current().value_or(0)));
  EXPECT_EQ(status, expected);
  // The heartbeat journal takes the same document as one entry closed by a newline. Comparing the
  // whole file also shows that once mode beat exactly once.
  EXPECT_EQ(readFile(state / "heartbeat.jsonl"), status + "\n");
  EXPECT_EQ(testing::permissionsOf(state), 0700u);
  EXPECT_EQ(testing::permissionsOf(home / "new"), 0700u);
  EXPECT_EQ(testing::permissionsOf(home / ".local/share/Kestrova"), 0700u);  // holds roots.json
  // Decoding and encoding again must give the same bytes, so a field that the decoder drops or the
  // encoder orders differently shows up here.
  EXPECT_EQ(AgentStatus::decode(status).encoded(), status);
}

// Pins what makes a scan full or partial. An export with no changed paths is a full one; with
// paths it is partial. The limit lies between 512 and 513 pending paths: 512 are handed on as they
// are, while 513 turn into a full scan.
TEST(AgentRuntime, ScansFullyFirstThenByPendingPaths) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  // A reference to the service's own list, so it grows as the ticks run and need not be fetched
  // again.
  const auto& exports = harness.snapshots->exports;
  const Date start = harness.clock.now();

  runtime.tick(false, std::nullopt, false);  // first tick of the process: full, even without events
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_FALSE(exports[0].changedPaths);
  EXPECT_EQ(runtime.lastScanAt(), start);

  harness.clock.advance(10s);
  runtime.tick(false, std::nullopt, false);  // nothing pending, interval not passed
  EXPECT_EQ(exports.size(), 1u);

  runtime.tick(false, batchOf(512), false);
  ASSERT_EQ(exports.size(), 2u);
  ASSERT_TRUE(exports[1].changedPaths);
  EXPECT_EQ(exports[1].changedPaths->size(), 512u);
  EXPECT_EQ(runtime.lastScanAt(), start);  // a partial scan leaves the full-scan time alone

  // The clock now stands 20 s after the start, so the full scan that follows moves the full-scan
  // time from the start to this moment. Without the step, that time would equal the old one and
  // the check would prove nothing.
  harness.clock.advance(10s);
  runtime.tick(false, batchOf(513), false);
  ASSERT_EQ(exports.size(), 3u);
  EXPECT_FALSE(exports[2].changedPaths);
  EXPECT_EQ(runtime.lastScanAt(), harness.clock.now());

  const AgentStatus status = AgentStatus::decode(harness.status());
  EXPECT_EQ(status.lastScan.scannedAt, harness.clock.now());
  EXPECT_EQ(status.lastProviderScan->kind, "full");
  EXPECT_EQ(status.providerSnapshot->itemCount, 4);
  EXPECT_EQ(status.selectedRoots, (std::vector<std::string>{harness.root().string()}));
}

// The recording service counts a failing export as well, so the list shows attempts rather than
// successes. One failure starts the back-off; the tick at 30 s lies inside its 60 s and makes no
// attempt, yet hands its events back and still writes the status.
TEST(AgentRuntime, AFailedScanBacksOffSixtySecondsAndKeepsItsPaths) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  harness.snapshots->failNextExports = 1;

  runtime.tick(false, batchOf(3), false);
  EXPECT_EQ(harness.snapshots->exports.size(), 1u);
  EXPECT_EQ(harness.loggedCount("snapshot scan failed: scanner broke"), 1);
  // Consuming takes the batch out of the wakeup. That is why the later check finds the two
  // "/other/" paths alone and not these three with them.
  EXPECT_EQ(runtime.wakeup().consumeFileEvents(), batchOf(3));

  harness.clock.advance(30s);
  runtime.tick(false, batchOf(2, "/other/"), false);
  EXPECT_EQ(harness.snapshots->exports.size(), 1u);
  EXPECT_EQ(runtime.wakeup().consumeFileEvents(), batchOf(2, "/other/"));
  EXPECT_TRUE(std::filesystem::exists(harness.state() / "status.json"));

  // The clock has moved only 30 s since the failure, so an ordinary tick would still be held off;
  // the second attempt comes from the force flag alone.
  runtime.tick(true, std::nullopt, false);  // forced: the back-off is not consulted
  EXPECT_EQ(harness.snapshots->exports.size(), 2u);
}

// Two pending paths would normally give a partial scan. A change in whether the root exists
// overrides that, in both directions, and the clock stands still throughout so that no scan can be
// put down to the interval having passed.
TEST(AgentRuntime, ARootFolderThatVanishesOrComesBackIsScannedInFullKeepingWhatIsPending) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  const auto& exports = harness.snapshots->exports;
  const std::string root = harness.root().string();
  runtime.tick(false, std::nullopt, false);
  ASSERT_EQ(exports.size(), 1u);

  std::filesystem::remove_all(harness.root());
  runtime.tick(false, batchOf(2), false);
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_FALSE(exports[1].changedPaths);  // in full, which finds the root gone
  EXPECT_EQ(harness.loggedCount("served root folders gone: " + root + "; scanning in full"), 1);

  // Back, and the scan fails: the full scan is still owed (it covers the paths that were pending).
  std::filesystem::create_directories(harness.root());
  harness.snapshots->failNextExports = 1;
  runtime.tick(false, batchOf(2), false);
  ASSERT_EQ(exports.size(), 3u);
  EXPECT_FALSE(exports[2].changedPaths);
  EXPECT_EQ(harness.loggedCount("served root folders back or replaced: " + root + "; scanning in full"), 1);
  // The two paths do not come back one by one: the batch is empty with the full-scan flag set,
  // since the full scan still owed covers them.
  EXPECT_EQ(runtime.wakeup().consumeFileEvents(), (AgentFileEventBatch{{}, true}));

  // The check above has already taken the owed batch out and it is not passed on here. With the
  // root as the last tick saw it and nothing pending, no fourth export is made.
  runtime.tick(false, std::nullopt, false);  // nothing changed since
  EXPECT_EQ(exports.size(), 3u);
}

// Low disk outranks even a forced tick: nothing is exported, compacted or added to the heartbeat
// journal, though the status is still written and says that the disk is low. The events of the
// first tick survive the second one, which brings none of its own.
TEST(AgentRuntime, LowDiskPostponesTheScanAndTheHeartbeat) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  // Far below the threshold of 2147483648 bytes (2 GiB) that the log line quotes.
  harness.freeBytes = 1000;

  runtime.tick(true, batchOf(4), false);
  harness.clock.advance(15s);
  runtime.tick(true, std::nullopt, false);
  EXPECT_TRUE(harness.snapshots->exports.empty());
  EXPECT_EQ(harness.snapshots->compactions, 0);
  EXPECT_EQ(runtime.wakeup().consumeFileEvents(), batchOf(4));
  // Two ticks 15 s apart met the same condition, yet one line of each kind is logged.
  EXPECT_EQ(harness.loggedCount("skipping snapshot scan: disk low (1000 bytes free)"), 1);
  EXPECT_EQ(harness.loggedCount("disk low: 1000 bytes free < 2147483648 threshold"), 1);
  EXPECT_FALSE(std::filesystem::exists(harness.state() / "heartbeat.jsonl"));
  EXPECT_TRUE(AgentStatus::decode(harness.status()).disk->low);

  harness.freeBytes = std::nullopt;  // unknown: stays low and says so with -1
  harness.clock.advance(61s);
  runtime.tick(true, std::nullopt, false);
  EXPECT_EQ(harness.loggedCount("skipping snapshot scan: disk low (-1 bytes free)"), 1);

  harness.freeBytes = 50'000'000'000;
  runtime.tick(true, std::nullopt, false);
  EXPECT_EQ(harness.snapshots->exports.size(), 1u);
  // The journal equals one status line, so the beats skipped while the disk was low are not made
  // up for afterwards.
  EXPECT_EQ(harness.heartbeat(), harness.status() + "\n");
}

// Feeds the tick a roots file with a value of the wrong type and a status file that is not JSON.
// The tick must not throw; it reports the roots trouble as an extra access entry and starts again
// from an empty last scan, because the former one was to be read from the damaged status.
TEST(AgentRuntime, DamagedRootsAndStatusFilesNeverStopTheTick) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  runtime.tick(false, std::nullopt, false);

  harness.home.write("support/roots.json", "{\"roots\": 7}");
  harness.home.write("state/status.json", "{ not json");
  ASSERT_NO_THROW(runtime.tick(false, std::nullopt, false));

  const AgentStatus status = AgentStatus::decode(harness.status());
  EXPECT_EQ(status.selectedRoots, (std::vector<std::string>{harness.root().string()}));  // still served
  // One entry is the harness's own root; the other, "root-resolution", stands for the roots file
  // as a whole and not for a folder. Once the file is readable again, even with an empty list,
  // that entry goes and one is left.
  ASSERT_EQ(status.rootAccess->size(), 2u);
  EXPECT_EQ(status.rootAccess->back().path, "root-resolution");
  EXPECT_EQ(status.rootAccess->back().error.value().rfind("bookmark_resolution_failed: ", 0), 0u);
  EXPECT_NE(status.rootAccess->back().error->find("roots.json"), std::string::npos);
  EXPECT_EQ(status.lastScan, FolderScanSummary::empty());
  EXPECT_EQ(harness.loggedCount("could not read roots file: "), 1);
  EXPECT_EQ(harness.loggedCount("could not read previous agent status"), 1);

  // An empty list is valid: it adds no root and is no error.
  harness.home.write("support/roots.json", "{\"roots\": []}");
  runtime.tick(false, std::nullopt, false);
  EXPECT_EQ(AgentStatus::decode(harness.status()).rootAccess->size(), 1u);

  // A whole document put there by someone else is read as it stands, not as the tick last wrote it.
  const std::string other = readFile(kFixtures / "status-full.json");
  harness.home.write("state/status.json", other);
  // The clock has not moved and nothing is pending, so no scan runs that could replace the
  // summary. The last scan in the new status can therefore only have come from the document put
  // there.
  runtime.tick(false, std::nullopt, false);
  EXPECT_EQ(AgentStatus::decode(harness.status()).lastScan, AgentStatus::decode(other).lastScan);
}

// A status cannot tell of its own failed write, so the error is kept in the runtime and goes into
// the next document. Four ticks show the cycle: written, failed, written with the error, written
// without it.
TEST(AgentRuntime, AStatusThatCouldNotBeWrittenIsReportedInTheNextOne) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  runtime.tick(false, std::nullopt, false);
  EXPECT_FALSE(AgentStatus::decode(harness.status()).statusWriteError);

  // A folder where status.json belongs: replacing it fails as a full disk would.
  std::filesystem::remove(harness.state() / "status.json");
  // A plain file cannot be renamed over a directory, so the write fails whichever user runs the
  // test, which taking permissions away would not ensure for the superuser.
  std::filesystem::create_directory(harness.state() / "status.json");
  runtime.tick(false, std::nullopt, false);
  EXPECT_EQ(harness.loggedCount("could not write agent status: "), 1);

  std::filesystem::remove(harness.state() / "status.json");
  runtime.tick(false, std::nullopt, false);
  const AgentStatus reported = AgentStatus::decode(harness.status());
  ASSERT_TRUE(reported.statusWriteError);
  EXPECT_FALSE(reported.statusWriteError->empty());
  // The journal may hold earlier beats, so only its end is compared: the last one has to be the
  // status that carries the error.
  EXPECT_TRUE(harness.heartbeat().ends_with(harness.status() + "\n"));

  runtime.tick(false, std::nullopt, false);
  EXPECT_FALSE(AgentStatus::decode(harness.status()).statusWriteError);
}

// Asks the system itself for the soft limit, the one in force for the process, and expects the
// same number. The raw text is searched too, which pins the key's spelling apart from what the
// decoder accepts.
TEST(AgentRuntime, ReportsTheDescriptorLimitItRunsWith) {
  RuntimeHarness harness;
  harness.runtime().tick(false, std::nullopt, false);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(AgentStatus::decode(harness.status()).openFileLimit, static_cast<std::int64_t>(limit.rlim_cur));
  EXPECT_NE(harness.status().find("\"openFileLimit\" : "), std::string::npos);
}

// Two clocks are at work. The orphans are dated one hour back on the system's file clock, while
// the pause between sweeps follows the harness's clock. The second orphan is old enough from the
// start, so it outlives the tick at 9 minutes only because of the pause; at 10 minutes it goes.
TEST(AgentRuntime, TicksSweepOrphanedTemporaryFilesAtMostOncePerOrphanAge) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  // Named as an interrupted atomic write names its temporary file, and long untouched.
  const auto leaveOrphan = [&](const std::string& name) {
    const auto path = harness.state() / name;
    harness.home.write("state/" + name, "cut short");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    return path;
  };
  std::filesystem::create_directories(harness.state());
  const auto first = leaveOrphan(".status.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp");
  runtime.tick(false, std::nullopt, false);
  EXPECT_FALSE(std::filesystem::exists(first));

  const auto second = leaveOrphan(".status.json.7C9E6679-7425-40DE-944B-E07FC1F90AE7.tmp");
  harness.clock.advance(9min);
  runtime.tick(false, std::nullopt, false);
  EXPECT_TRUE(std::filesystem::exists(second));  // the last sweep was less than ten minutes ago
  harness.clock.advance(1min);
  runtime.tick(false, std::nullopt, false);
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(harness.loggedCount("temporary files left by interrupted writes"), 2);
}

// Covers both conditions for a removal, the name and the age. Two old files with upload names go
// at the first sweep, a fresh one stays until it has aged, and the user's file stays although it
// is two hours old and its name looks much alike.
TEST(AgentRuntime, SweepsUploadTemporariesLeftInServedFoldersOnceTheyAreOld) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  const auto lastWritten = [](const std::filesystem::path& path, std::chrono::hours ago) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - ago);
  };
  const auto cutShort = harness.home.write("served/" + ServedTemporaryName::make("v3"), "cut short");
  const auto earlierForm =
      harness.home.write("served/Docs/.report.pdf.kestrova-upload-0F8FAD5B-D9CB-469F-A165-70867728950E", "cut short");
  const auto stillWriting = harness.home.write("served/Docs/" + ServedTemporaryName::make("upload"), "in flight");
  const auto usersOwn = harness.home.write("served/.kestrova-notes.tmp", "mine");
  for (const auto& path : {cutShort, earlierForm, usersOwn}) lastWritten(path, std::chrono::hours(2));

  // The first look at the roots sweeps them, on a worker that reports as it ends.
  runtime.tick(false, std::nullopt, false);
  // The removal runs on a worker, so the files may be looked at only after it has ended; checking
  // straight after the tick would be a race.
  ASSERT_TRUE(runtime.waitForServedSweeps(std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(cutShort));
  EXPECT_FALSE(std::filesystem::exists(earlierForm));
  EXPECT_TRUE(std::filesystem::exists(stillWriting));
  EXPECT_TRUE(std::filesystem::exists(usersOwn));

  // The orphan sweep takes it once it is old enough.
  lastWritten(stillWriting, std::chrono::hours(1));
  harness.clock.advance(10min);
  runtime.tick(false, std::nullopt, false);
  ASSERT_TRUE(runtime.waitForServedSweeps(std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(stillWriting));
  EXPECT_TRUE(std::filesystem::exists(usersOwn));
  EXPECT_EQ(harness.loggedCount("removed 2 temporary files left by interrupted writes in " + harness.root().string()), 1);
  EXPECT_EQ(harness.loggedCount("removed 1 temporary files left by interrupted writes in " + harness.root().string()), 1);
}

// No relay named, or the placeholder relay an earlier setup may have stored: no bridge is built (so
// nothing is contacted) and every status says the relay is not configured.
TEST(AgentRuntime, WithoutARealRelayTheRelayIsNotConfigured) {
  // Complete bridge options apart from the relay, which is the placeholder. With nothing else left
  // out but a readable token file, the case shows that the placeholder counts the same as naming
  // no relay.
  const std::vector<std::string> placeholderRelay = {
      "--enable-lan-api", "--enable-relay-bridge", "--relay-transport", "websocket", "--relay-bridge-base-url",
      AgentSetupOptions::placeholderRelayBaseURL, "--relay-bridge-tunnel-id", "tun-AAAAAAAAAAAAAAAA",
      "--relay-bridge-target-device-id", "mac-1", "--relay-bridge-token-file", "/nonexistent/bridge-token"};
  // The two cases are told apart in a failure message by their number of arguments, 1 or 12.
  for (const auto& arguments : {std::vector<std::string>{"--enable-lan-api"}, placeholderRelay}) {
    RuntimeHarness harness(arguments);
    harness.runtime().tick(false, std::nullopt, false);
    EXPECT_EQ(harness.runtime().relayRuntimeStatus(), AgentRelayStatus::notConfigured()) << arguments.size();
    const std::string text = harness.status();
    // Looks for the key in the text, so an entry written with empty contents would fail as well.
    EXPECT_EQ(text.find("\"relayBridge\""), std::string::npos) << text;
    EXPECT_EQ(AgentStatus::decode(text).syncBackend, "local-journal+direct-lan-api");
  }
}

// Contrasts a runtime with no options, whose status leaves the LAN and relay entries out, with one
// that has the services enabled but was never told to start them: there the entries are present
// and say not running.
TEST(AgentRuntime, StatusReportsServicesThatAreOffOrNotStarted) {
  RuntimeHarness plain;
  plain.runtime().tick(false, std::nullopt, false);
  const std::string text = plain.status();
  EXPECT_EQ(text.find("\"lanAPI\""), std::string::npos);
  EXPECT_EQ(text.find("\"relayBridge\""), std::string::npos);
  const AgentStatus status = AgentStatus::decode(text);
  EXPECT_EQ(status.syncBackend, "local-journal-only");
  EXPECT_EQ(status.cloudKitSnapshotUpload->backend, "disabled");
  EXPECT_FALSE(status.cloudKitDrain->lastError);

  RuntimeHarness enabled({"--enable-lan-api", "--lan-api-https-port", "8766", "--enable-relay-bridge",
                          "--relay-bridge-base-url", "https://relay.example", "--relay-bridge-tunnel-id", "tun-1",
                          "--relay-bridge-target-device-id", "mac-1", "--enable-cloudkit-snapshot-upload",
                          "--enable-cloudkit-drain"});
  enabled.runtime().tick(false, std::nullopt, false);
  const AgentStatus full = AgentStatus::decode(enabled.status());
  EXPECT_EQ(full.syncBackend,
            "local-journal+direct-lan-api+direct-relay-bridge+cloudkit-snapshot-upload+cloudkit-operation-drain");
  EXPECT_FALSE(full.lanAPI->running);
  EXPECT_EQ(full.lanAPI->httpsRunning, false);
  // The bridge's local origin is the plain HTTP port 8765, not the HTTPS port 8766 passed above.
  EXPECT_EQ(full.relayBridge->localOriginBaseURL, "http://127.0.0.1:8765");
  EXPECT_FALSE(full.relayBridge->running);
  EXPECT_TRUE(full.cloudKitNetworkEnabled);
  // This tick exported (the first scan) and the default record store can be named, so the upload
  // stops at the missing key file.
  EXPECT_TRUE(full.cloudKitSnapshotUpload->hasCloudKitContainerEntitlement);
  EXPECT_EQ(full.cloudKitSnapshotUpload->lastError,
            "CloudKit snapshot upload requested but --cloudkit-root-content-key-file is missing");
  // The drain runs against the default record store; the harness's clock ends every wait at once,
  // so its race can only report the time-out (the drain itself is awaited either way).
  ASSERT_TRUE(full.cloudKitDrain->checkpoint);
  if (full.cloudKitDrain->lastError) {
    EXPECT_EQ(*full.cloudKitDrain->lastError, "CloudKit drain timed out after 30 seconds");
  }
  // No time has passed and nothing is pending, so this tick exports nothing, and the upload now
  // stops at the lack of a fresh snapshot before it gets to the key file.
  enabled.runtime().tick(false, std::nullopt, false);
  EXPECT_EQ(AgentStatus::decode(enabled.status()).cloudKitSnapshotUpload->lastError,
            "CloudKit snapshot upload requested but no fresh ProviderSnapshot was exported in this tick");
}

// Runs the real loop on the fake clock, with events, and finally the stop, scheduled at set
// moments before it starts. Pending events are scanned 2 s after the last one, or 10 s after the
// first if they keep coming.
TEST(AgentRuntime, TheLoopTicksOnTheHeartbeatAndAfterEventsSettle) {
  RuntimeHarness harness;
  AgentRuntime& runtime = harness.runtime();
  const Date start = harness.clock.now();
  std::stop_source stop;
  const auto record = [&](std::vector<std::string> paths) { runtime.wakeup().recordFileEvents(paths, false); };
  harness.clock.at(start + 20s, [&] { record({"/served/one"}); });  // one event: settles after 2 s
  // Traced: the event at 40 s opens a batch that reaches the ceiling at 50 s with the 11 paths of
  // 40 to 50. The one at 51 s opens the next, taken at 61 s with another 11. The rest, 62 to 70,
  // are 9 paths; the stream ends at 70 s, so they settle at 72 s.
  for (int second = 40; second <= 70; ++second) {                     // a steady stream: 10 s ceiling
    harness.clock.at(start + std::chrono::seconds(second), [&, second] { record({"/served/" + std::to_string(second)}); });
  }
  // One path repeated 10001 times: the overflow goes by the number of events and not by distinct
  // paths, and gives a full scan once it has settled at 82 s.
  harness.clock.at(start + 80s, [&] { record(std::vector<std::string>(10001, "/served/many")); });  // overflow
  harness.clock.at(start + 95s, [&] { stop.request_stop(); });

  runtime.run(stop.get_token());

  // Reduces the exports to seconds since the start and a word for their extent, so that one
  // comparison covers times, order and sizes and prints legibly when it fails.
  std::vector<std::pair<std::int64_t, std::string>> seen;
  for (const auto& scan : harness.snapshots->exports) {
    seen.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(scan.generatedAt - start).count(),
                      scan.changedPaths ? std::to_string(scan.changedPaths->size()) + " paths" : "full");
  }
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {0, "full"}, {22, "1 paths"}, {50, "11 paths"}, {61, "11 paths"}, {72, "9 paths"}, {82, "full"},
  };
  EXPECT_EQ(seen, expected);
  const AgentStatus status = AgentStatus::decode(harness.status());
  EXPECT_EQ(status.lastHeartbeatAt, start + 82s);  // the stop request at 95 s ends the wait without a tick
  EXPECT_FALSE(status.fileEvents->enabled);
  EXPECT_EQ(status.fileEvents->lastError, "Failed to create inotify watches for roots: " + harness.root().string());
  // Counts events as they came, with the repeats and the overflowed batch included: 10033 in all.
  EXPECT_EQ(status.fileEvents->observedEventCount, 1 + 31 + 10001);
}

// With the option set and an earlier status on disk, the start counts as a full scan, so the first
// tick exports nothing. Without an earlier status there is nothing to rely on and the first tick
// scans after all. The stop comes after 1 s, leaving room for that first tick alone.
TEST(AgentRuntime, DeferredStartCountsThePreviousSnapshotAsScanned) {
  for (const bool previousSnapshot : {true, false}) {
    RuntimeHarness harness({"--defer-initial-scan"});
    if (previousSnapshot) {
      std::filesystem::create_directories(harness.state());
      std::filesystem::copy_file(kFixtures / "status-full.json", harness.state() / "status.json");
    }
    AgentRuntime& runtime = harness.runtime();
    std::stop_source stop;
    harness.clock.at(harness.clock.now() + 1s, [&] { stop.request_stop(); });
    runtime.run(stop.get_token());
    EXPECT_EQ(harness.snapshots->exports.size(), previousSnapshot ? 0u : 1u) << previousSnapshot;
    // Holds in both cases for different reasons: the deferred start takes the start time as its
    // scan time, while the real scan runs before the clock has moved on from it.
    EXPECT_EQ(runtime.lastScanAt(), runtime.startedAt()) << previousSnapshot;
  }
}

TEST(AgentRuntime, AuthorizingAFolderPutsItFirstInTheRootsFile) {
  TemporaryFolder home;
  for (const char* folder : {"Docs", "Photos"}) std::filesystem::create_directories(home / folder);
  const auto rootsFile = home / "support/roots.json";
  // Builds a fresh runtime for each call, as separate runs of the program would. Whatever one call
  // leaves for the next has to pass through the roots file.
  const auto authorize = [&](const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--authorize-root", "--authorize-root-path", path, "--roots-file",
                                          rootsFile.string(), "--state-dir", (home / "state").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    AgentLogLimiter logger(60, [](const std::string&) {});
    AgentRuntime runtime(AgentConfiguration::parse(arguments, {home / "support", DeviceID("mac-test")}), logger);
    std::ostringstream out;
    runtime.authorizeRoot(out);
    return out.str();
  };

  // The trailing "/." checks that the path is normalized: both the receipt and the file must name
  // the plain folder.
  const std::string receipt = authorize((home / "Docs").string() + "/.");
  const std::string docs = (home / "Docs").string();
  const SelectedRoots first = SelectedRoots::read(rootsFile);
  ASSERT_EQ(first.roots.size(), 1u);
  const Bytes bookmark = *Base64::decode(first.roots[0].securityScopedBookmarkDataBase64.value());
  EXPECT_EQ(receipt, "{\n  \"bookmarkByteCount\" : " + std::to_string(bookmark.size()) + ",\n  \"path\" : \"" +
                         replaced(docs, "/", "\\/") + "\",\n  \"rootsFile\" : \"" +
                         replaced(rootsFile.string(), "/", "\\/") + "\",\n  \"status\" : \"authorized-root\"\n}\n");
  EXPECT_EQ(testing::permissionsOf(home / "support"), 0700u);

  authorize((home / "Photos").string());
  // Docs is already listed, behind Photos by now. Authorizing it again moves it to the front and
  // adds no second entry, so two entries remain.
  authorize(docs);
  std::vector<std::string> paths;
  for (const auto& entry : SelectedRoots::read(rootsFile).roots) paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{docs, (home / "Photos").string()}));

  // Replacing drops the other folders, leaving Photos alone in the file. The harness below relies
  // on that when it expects a single root next to its own.
  authorize((home / "Photos").string(), {"--authorize-root-replace"});
  EXPECT_EQ(SelectedRoots::read(rootsFile).roots.size(), 1u);

  // The recorded bookmark is served by the next tick.
  RuntimeHarness harness;
  harness.home.write("support/roots.json", readFile(rootsFile));
  harness.runtime().tick(false, std::nullopt, false);
  const AgentStatus status = AgentStatus::decode(harness.status());
  ASSERT_EQ(status.rootAccess->size(), 2u);
  // Index 1, as the harness's own root comes first and the folders of the roots file follow it.
  EXPECT_EQ(status.rootAccess->at(1), (SelectedRootAccessStatus{(home / "Photos").string(), true, true, false, std::nullopt}));
  EXPECT_EQ(status.selectedRoots.back(), (home / "Photos").string());
}

// Each refusal must carry its exact message, print nothing and leave no roots file behind. The
// method is called directly, so the path cases do without the option that asks for authorization.
TEST(AgentRuntime, AuthorizingRefusesWhatIsNotAFolder) {
  TemporaryFolder home;
  const auto file = home.write("notes.txt", "x");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const auto locked = home / "locked";
  std::filesystem::create_directories(locked / "inner");
  // Read and write without execute: the folder's names can be listed, but nothing inside can be
  // reached. The inner folder therefore fails on the way to it, and the locked one on being used
  // itself.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_write | std::filesystem::perms::owner_read);
  std::vector<Case> cases = {
      {{"--authorize-root-path", file.string()},
       "Invalid value for --authorize-root-path: " + file.string() + " (is a file, not a folder)"},
      {{"--authorize-root-path", (home / "gone").string()},
       "Invalid value for --authorize-root-path: " + (home / "gone").string() + " (no such folder)"},
      {{"--authorize-root-path", (file / "below").string()},
       "Invalid value for --authorize-root-path: " + (file / "below").string() + " (no such folder)"},
      {{"--authorize-root"},
       "Choosing a folder interactively is done in the tray (KestrovaAgent --menu-bar); here, name the folder with "
       "--authorize-root-path PATH"},
  };
  // Permission bits do not hold the superuser back.
  if (::geteuid() != 0) {
    cases.push_back({{"--authorize-root-path", (locked / "inner").string()},
                     "Invalid value for --authorize-root-path: " + (locked / "inner").string() +
                         " (permission denied: a folder on the way cannot be entered)"});
    cases.push_back({{"--authorize-root-path", locked.string()},
                     "Invalid value for --authorize-root-path: " + locked.string() +
                         " (permission denied: this user cannot read the folder)"});
  }
  // The checks in this loop do not return early when they fail, so the permissions are restored
  // below even after a failed case.
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--roots-file", (home / "roots.json").string()});
    AgentLogLimiter logger(60, [](const std::string&) {});
    AgentRuntime runtime(AgentConfiguration::parse(arguments, {home / "support", DeviceID("mac-test")}), logger);
    std::ostringstream out;
    try {
      runtime.authorizeRoot(out);
      // Reached only if no error was thrown; without it, a path wrongly accepted would pass
      // through the try block unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const AgentError& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(home / "roots.json"));
  }
  // Gives the access back, as the temporary folder cannot be emptied while a folder inside it may
  // not be entered.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// The runtime hands the LAN service a function for refreshing when the services start; the case
// calls it as the service would. It scans in full and counts as the last full scan, and it shares
// one scan-in-progress flag with the tick.
TEST(AgentRuntime, TheLanSnapshotRefreshScansInFullOneScanAtATime) {
  RuntimeHarness harness;
  const auto lan = std::make_shared<testing::RecordingLanService>();
  harness.adjustEnvironment = [&](AgentRuntimeEnvironment& environment) { environment.services.lan = lan; };
  harness.runtime().startServices(false);
  ASSERT_TRUE(lan->refresh);

  harness.clock.advance(10s);
  const auto refreshed = lan->refresh();
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->generatedAt, harness.clock.now());
  ASSERT_EQ(harness.snapshots->exports.size(), 1u);
  EXPECT_EQ(harness.snapshots->exports[0].changedPaths, std::nullopt);
  EXPECT_EQ(harness.runtime().lastScanAt(), harness.clock.now());  // the hourly scan counts from here

  // A refresh while the tick's scan runs is refused, and the tick's scan still completes.
  std::optional<AgentError> refused;
  // Runs inside the export, while the flag is set, so the nested refresh meets a scan under way.
  // The error is caught here and kept for the checks; let out, it would end up in the tick's own
  // export.
  harness.snapshots->duringExport = [&] {
    try {
      lan->refresh();
    } catch (const AgentError& error) {
      refused = error;
    }
  };
  harness.runtime().tick(true, std::nullopt, false);
  ASSERT_TRUE(refused.has_value());
  EXPECT_STREQ(refused->what(), "Snapshot scan is already in progress");
  // One export from the first refresh and one from the tick: the refused refresh never got as far
  // as the snapshot service.
  EXPECT_EQ(harness.snapshots->exports.size(), 2u);
  EXPECT_TRUE(lan->refresh().has_value());  // the flag was cleared
}

// The index looks at the served folders when the tick has approved, held and published the roots,
// before the tick's own look. A folder that goes or comes back between the two looks must reach the
// index in the same tick, held anew: the wait for a returned folder follows the tick's look only, so
// otherwise the index kept its old view until a heartbeat later (a phone told the folder was
// unavailable for 15 s after it was back).
TEST(AgentRuntime, TheIndexEndsATickWithTheTicksViewOfTheServedFolders) {
  struct Case {
    const char* what;
    bool thereBefore;                        // at the tick before
    std::function<void(const std::filesystem::path&)> betweenTheLooks;
    int foldersReadableLast;                 // by the index's last look in the tick
  };
  // Both actions do nothing when the folder is already as wanted, so they do no harm if a tick
  // publishes more than once. With a single root, the index's count can only be 1 or 0.
  const Case cases[] = {
      {"the folder comes back", false, [](const auto& root) { std::filesystem::create_directories(root); }, 1},
      {"the folder goes", true, [](const auto& root) { std::filesystem::remove_all(root); }, 0},
  };
  for (const Case& c : cases) {
    RuntimeHarness harness;
    const auto lan = std::make_shared<testing::RecordingLanService>();
    harness.adjustEnvironment = [&](AgentRuntimeEnvironment& environment) { environment.services.lan = lan; };
    harness.runtime().tick(false, std::nullopt, false);
    // The folder has to be seen and then seen gone by ticks of their own; only then is its return,
    // during the next tick, a change from what the runtime knew.
    if (!c.thereBefore) {
      std::filesystem::remove_all(harness.root());
      harness.runtime().tick(false, std::nullopt, false);
    }
    lan->afterPublish = [&] { c.betweenTheLooks(harness.root()); };
    harness.runtime().tick(false, std::nullopt, false);
    ASSERT_FALSE(lan->foldersWhenPublished.empty()) << c.what;
    EXPECT_EQ(lan->foldersWhenPublished.back(), c.foldersReadableLast) << c.what;
  }
}

// A folder back between the tick's hold and its look was held by nothing, yet seen there and
// unchanged: no event of its own would come, and it stayed refused until some other change or the
// heartbeat. The loop looks at it again and the next tick holds it.
TEST(AgentRuntime, AFolderBackBetweenTheHoldAndTheLookIsHeldAgainBeforeTheHeartbeat) {
  // The heartbeat is set to 60 s and the stop comes at 30 s, so no heartbeat falls within the run.
  // A tick that finds the folder readable again must have been brought about by the loop looking
  // again.
  RuntimeHarness harness({"--heartbeat-interval", "60"});
  const auto lan = std::make_shared<testing::RecordingLanService>();
  harness.adjustEnvironment = [&](AgentRuntimeEnvironment& environment) { environment.services.lan = lan; };
  AgentRuntime& runtime = harness.runtime();
  const Date start = harness.clock.now();
  // Next to the root, so that moving it there and back is a plain rename and the folder that
  // returns is the same one, not a new one in its place.
  const std::filesystem::path parked = harness.root().parent_path() / "parked";
  std::stop_source stop;
  harness.clock.at(start + 10s, [&] {
    std::filesystem::rename(harness.root(), parked);
    lan->afterPublish = [&] { std::filesystem::rename(parked, harness.root()); };
    // Recorded by hand to bring on the tick that finds the folder away; the return is given no
    // event of its own.
    runtime.wakeup().recordFileEvents({harness.root().string()}, false);
  });
  harness.clock.at(start + 30s, [&] { stop.request_stop(); });

  runtime.run(stop.get_token());

  // Not readable at the tick that held it while away, readable again at a later one.
  const auto& readable = lan->foldersWhenPublished;
  // The later search starts at the first 0, because looks from before the folder went may already
  // hold a 1, which would prove nothing about its return.
  const auto away = std::find(readable.begin(), readable.end(), 0);
  ASSERT_NE(away, readable.end());
  EXPECT_NE(std::find(away, readable.end(), 1), readable.end());
}

// Work that freed much has its pages given back once it has ended: a scan, the end of the index's
// crawl, and the index's own work on changes (its reconciles, its retention), which runs on its
// threads after the scan; once the index's work has ended, its stream's reading thread gives back
// its heap top too. An idle tick never gives pages back: the release walks every free block.
TEST(AgentRuntime, GivesFreedPagesBackOnceWorkHasEndedAndNeverOnAnIdleTick) {
  RuntimeHarness harness;
  const auto lan = std::make_shared<testing::RecordingLanService>();
  int releases = 0;
  harness.adjustEnvironment = [&](AgentRuntimeEnvironment& environment) {
    environment.services.lan = lan;
    // Counts the calls in place of the real release, so the steps below can state exact totals.
    environment.releaseFreeMemory = [&releases] { ++releases; };
  };
  const auto indexReading = [](const char* state) {
    AgentIndexStatus index;
    index.running = true;
    index.rootCount = 1;
    index.state = state;
    return index;
  };

  // One tick's input and the totals expected after it. The totals run on from step to step, so the
  // order of the steps is part of the case.
  struct Step {
    const char* what;
    bool changes;  // file events, so the tick scans them
    const char* indexState;
    std::optional<AgentIndexWork> work;
    int releases;  // in all, after the tick
    int streamHeapTops;  // the index stream's heap top given back, in all
  };
  // The work pair is a running count and whether work is under way. Pages go back after a scan,
  // and once the count has grown and work has stopped. Traced: the count goes from 1 to 5 while
  // work runs and nothing is released for it; at 6 with work ended the total goes from 3 to 4. A
  // later run that leaves it at 6 releases nothing. At 7 a scan and ended index work fall in one
  // tick and share one release, from 4 to 5.
  const Step steps[] = {
      {"the first tick's full scan", false, "crawling", AgentIndexWork{0, true}, 1, 0},
      {"idle while the crawl runs", false, "crawling", AgentIndexWork{0, true}, 1, 0},
      {"the crawl has ended", false, "ready", AgentIndexWork{1, false}, 2, 1},
      {"idle", false, "ready", AgentIndexWork{1, false}, 2, 1},
      {"idle again", false, "ready", AgentIndexWork{1, false}, 2, 1},
      {"changes: the scan, with the index's batches still coming", true, "ready", AgentIndexWork{2, true}, 3, 1},
      {"its batches have ended, retention runs", false, "ready", AgentIndexWork{5, true}, 3, 1},
      {"retention has ended", false, "ready", AgentIndexWork{6, false}, 4, 2},
      {"idle after the changes", false, "ready", AgentIndexWork{6, false}, 4, 2},
      {"a background run that found nothing to do", false, "ready", AgentIndexWork{6, true}, 4, 2},
      {"idle once it is over", false, "ready", AgentIndexWork{6, false}, 4, 2},
      {"changes the index has already taken", true, "ready", AgentIndexWork{7, false}, 5, 3},
      {"idle after them", false, "ready", AgentIndexWork{7, false}, 5, 3},
      {"the index is gone", false, nullptr, std::nullopt, 5, 3},
  };
  for (const Step& step : steps) {
    // A step without an index state takes away both the status and the work, as with an index that
    // is gone; the tick has to cope with either being absent.
    lan->index = step.indexState ? std::optional(indexReading(step.indexState)) : std::nullopt;
    lan->work = step.work;
    harness.clock.advance(15s);
    harness.runtime().tick(false, step.changes ? std::optional(batchOf(3)) : std::nullopt, false);
    EXPECT_EQ(releases, step.releases) << step.what;
    EXPECT_EQ(lan->indexHeapTopReleases, step.streamHeapTops) << step.what;
  }
  // The first full scan and the two steps with changes. The 14 steps advance the clock by 210 s in
  // all, far short of the hourly scan, so no full scan slips in and adds a release.
  EXPECT_EQ(harness.snapshots->exports.size(), 3u);
}

}  // namespace agent_runtime_test
}  // namespace kestrova
