/*
 * Pins down how the agent turns its command line into a configuration, and the messages and
 * warnings that go with it. Most parser cases are rows of one table: a runner parses the arguments
 * of a row, then compares either the error message or the resulting fields and warnings. Further
 * tests hold the generated help against the parser's own behaviour, so that an option or default
 * cannot change in one place alone. The rest cover number reading under a comma locale, the device
 * identifier made from a host name, and the wording of errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <set>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/common/AgentError.h"
#include "agent/runtime/AgentValueReaders.h"
#include "support/CommaLocale.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_configuration_test {

using testing::TemporaryFolder;
using Check = std::function<void(const AgentConfiguration&)>;

// The support folder and the device identifier that parsing falls back on. Expected paths such as
// /support/Agent and /support/roots.json are built from the first, so changing it means changing
// those rows.
const AgentConfiguration::Defaults kDefaults{"/support", DeviceID("mac-agent-test")};

// One row of the parser table. A row that expects an error needs neither a check nor warnings,
// because the runner reaches both after a successful parse and not otherwise.
struct Case {
  std::string name;
  std::vector<std::string> arguments;
  std::string error;  // the message expected; empty when parsing succeeds
  Check check = [](const AgentConfiguration&) {};
  std::vector<std::string> warnings = {};
};

// Parses the arguments of a row and compares the outcome. The error text decides both ways: a
// success fails the row if a message was expected, and an AgentError fails it if the text is
// empty. Exceptions of other types are not caught here and fail the whole test.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto configuration = AgentConfiguration::parse(c.arguments, kDefaults);
      EXPECT_EQ(c.error, "") << "parsed, but expected a failure";
      c.check(configuration);
      // The list is compared as a whole and in order, so a row that names no warnings also asserts
      // that parsing produced none.
      EXPECT_EQ(configuration.warnings, c.warnings);
    } catch (const AgentError& error) {
      EXPECT_EQ(error.message(), c.error);
    }
  }
}

TEST(AgentConfiguration, ParsesTheCommandLine) {
  // Captured by the rows that expect relative paths to become absolute.
  const auto cwd = std::filesystem::current_path();
  TemporaryFolder folder;
  // A secret is the first line that is not blank, with the white space around it removed: this
  // file gives "abc", and the line "xyz" is ignored.
  const auto tokenAfterBlankLines = folder.write("token-a", "\n\n  abc  \nxyz\n").string();
  const auto tokenWithTab = folder.write("token-b", "\n\nsecret\t\n").string();
  // Vertical tab, CR LF, next line, line and paragraph separators all end lines.
  const auto tokenAfterSeparators = folder.write("token-c", "\v\r\n\xC2\x85\xE2\x80\xA8\xE2\x80\xA9tok\xE2\x80\xA8z").string();
  // The byte FF cannot occur in UTF-8. It is expected back as U+FFFD, the bytes EF BF BD, and not
  // as a refusal of the file.
  const auto tokenInvalidUTF8 = folder.write("token-d", "a\xFFz\n").string();
  // Holds blanks and several kinds of line break but no text, so it must be refused just as an
  // empty file is.
  const auto blankOnly = folder.write("blank", " \t\n\r\n\xE2\x80\xA8").string();
  const auto emptyFile = folder.write("empty", "").string();
  // The group may read this file. Parsing still succeeds, and the warning quotes the mode in
  // octal.
  const auto sharedToken = folder.write("shared", "open\n", 0640).string();
  const auto missing = (folder / "missing").string();
  const auto aFolder = folder.path().string();
  // The blank first line is skipped as it is for secrets. The relative path stays as written at
  // this stage, since the parser stores the text of the setting.
  const auto sqliteStore = folder.write("store-sqlite", "\nsqlite:records/cloud.sqlite\n").string();
  const auto serverStore = folder.write("store-pg", "postgresql://agent:pw@db.example:5432/records\n").string();
  // Uses the shorter scheme postgres, which is accepted beside postgresql, and a mode open to
  // everyone, which leads to a warning.
  const auto sharedStore = folder.write("store-shared", "postgres://agent:pw@db/records", 0644).string();
  const auto foreignStore = folder.write("store-foreign", "mysql://agent:pw@db/records").string();
  const auto bareSQLite = folder.write("store-bare", "sqlite:").string();

  // The rows cover defaults and paths, modes, numbers and ports, addresses, text and keys,
  // malformed command lines, and values read from files. Expected messages repeat the rejected
  // text exactly, blanks included. For an option that takes a file, they quote the file's path in
  // place of its content.
  const std::vector<Case> cases = {
      {"defaults", {}, "",
       [](const AgentConfiguration& c) {
         EXPECT_EQ(c.mode, AgentMode::run);
         // The state folder is derived from the support folder, but the roots file lies beside it
         // and not inside.
         EXPECT_EQ(c.stateDirectory, "/support/Agent");
         EXPECT_EQ(c.rootsFile, "/support/roots.json");
         EXPECT_FALSE(c.lanAPIEnabled);
         EXPECT_FALSE(c.relayBridgeEnabled);
         EXPECT_FALSE(c.cloudKitDrainEnabled || c.cloudKitSnapshotUploadEnabled);
         EXPECT_TRUE(c.lazyIndexEnabled && c.fileEventsEnabled);
         EXPECT_EQ(c.heartbeatInterval, 15);
         EXPECT_EQ(c.scanInterval, 3600);
         EXPECT_EQ(c.fileEventLatency, 0.5);
         EXPECT_EQ(c.fileEventDebounce, 2);
         EXPECT_EQ(c.fileEventFullScanPathThreshold, 512);
         // Compaction is bounded by a count of 5000 and by 8388608 bytes, which is 8 times
         // 1048576.
         EXPECT_EQ(c.journalCompactionPolicy, (AgentConfiguration::JournalCompactionPolicy{5000, 8388608}));
         EXPECT_EQ(c.cloudKitContainerIdentifier, "iCloud.com.norrit.tovrel");
         EXPECT_EQ(c.cloudKitOriginDeviceID.rawValue(), "mac-agent-test");
         EXPECT_EQ(c.cloudKitDrainTimeout, 30);
         EXPECT_EQ(c.cloudKitSnapshotUploadTimeout, 30);
         EXPECT_EQ(c.lanAPIHost, "0.0.0.0");
         EXPECT_EQ(c.lanAPIPort, 8765);
         EXPECT_EQ(c.lanAPIOriginReadTimeout, 5);
         EXPECT_EQ(c.relayBridgePollInterval, 0.25);
         EXPECT_EQ(c.relayBridgeRequestTimeout, 20);
         EXPECT_EQ(c.relayTransport, "longpoll");
         // Stored in bytes although the option takes megabytes: 2048 times 1048576 is 2147483648.
         EXPECT_EQ(c.diskLowThresholdBytes, 2147483648);
         EXPECT_FALSE(c.preventIdleSleep);
         EXPECT_EQ(c.sleepCatchUpMargin, 30);
         EXPECT_FALSE(c.providerSnapshotMaterializeContentOverride.has_value());
       }},
      {"state folder moves the derived paths, not the roots file", {"--state-dir", "/x"}, "",
       [](const AgentConfiguration& c) {
         EXPECT_EQ(c.rootsFile, "/support/roots.json");
         // The state folder was moved to /x, and these files follow it because their paths are
         // worked out when asked for, unless set explicitly. The roots file above stays under
         // /support.
         EXPECT_EQ(c.providerSnapshotDirectoryOrDefault(), "/x/ProviderSnapshot");
         EXPECT_EQ(c.syncOperationQueueFileOrDefault(), "/x/sync-operations.jsonl");
         EXPECT_EQ(c.itemIdentityStateFileOrDefault(), "/x/item-identities.json");
         EXPECT_EQ(c.cloudKitDrainCheckpointFileOrDefault(), "/x/cloudkit-drain-checkpoint.json");
       }},
      {"relative paths resolve against the current folder", {"--root", "a", "--root", "/b", "--roots-file", "r.json"}, "",
       [cwd](const AgentConfiguration& c) {
         // Repeated root options add up in the order given, unlike single-valued options, where
         // the last one wins. The absolute path passes through unchanged.
         EXPECT_EQ(c.directRoots, (std::vector<std::filesystem::path>{cwd / "a", "/b"}));
         EXPECT_EQ(c.rootsFile, cwd / "r.json");
       }},
      {"replace then run: the last mode wins", {"--authorize-root-replace", "--run"}, "",
       [](const AgentConfiguration& c) {
         EXPECT_EQ(c.mode, AgentMode::run);
         // The later option changed the mode but left this flag set, so the two are independent
         // settings.
         EXPECT_TRUE(c.replaceAuthorizedRoots);
       }},
      {"a root path sets the authorize mode", {"--run", "--authorize-root-path", "/p"}, "",
       [](const AgentConfiguration& c) {
         // The path option switches the mode by itself, overriding the earlier run option.
         EXPECT_EQ(c.mode, AgentMode::authorizeRoot);
         EXPECT_EQ(c.authorizeRootPath, "/p");
       }},
      {"an option is taken as a value", {"--once", "--state-dir", "--run"}, "",
       [cwd](const AgentConfiguration& c) {
         EXPECT_EQ(c.mode, AgentMode::once);
         // An option that needs a value takes the next argument whatever it looks like. Here
         // "--run" becomes a folder name below the current folder and does not change the mode.
         EXPECT_EQ(c.stateDirectory, cwd / "--run");
       }},
      {"intervals: fractions, exponents, last wins",
       {"--heartbeat-interval", "0.5", "--scan-interval", "9", "--scan-interval", "1e3"}, "",
       [](const AgentConfiguration& c) {
         // The first row value is a fraction. The second was given twice, as 9 and then 1e3, and
         // the later one counts.
         EXPECT_EQ(c.heartbeatInterval, 0.5);
         EXPECT_EQ(c.scanInterval, 1000);
       }},
      {"a huge interval is clamped", {"--cloudkit-drain-timeout", "1e300"}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.cloudKitDrainTimeout, 1e9); }},
      {"interval 0", {"--heartbeat-interval", "0"}, "Invalid value for --heartbeat-interval: 0"},
      {"interval -5", {"--heartbeat-interval", "-5"}, "Invalid value for --heartbeat-interval: -5"},
      {"interval abc", {"--heartbeat-interval", "abc"}, "Invalid value for --heartbeat-interval: abc"},
      {"interval inf", {"--scan-interval", "inf"}, "Invalid value for --scan-interval: inf"},
      {"interval nan", {"--scan-interval", "nan"}, "Invalid value for --scan-interval: nan"},
      {"interval with a blank", {"--scan-interval", " 1"}, "Invalid value for --scan-interval:  1"},
      {"interval that is an option", {"--file-event-latency", "--run"}, "Invalid value for --file-event-latency: --run"},
      {"integer clamps and leading zeros",
       {"--file-event-full-scan-threshold", "0", "--provider-snapshot-max-depth", "-0",
        "--journal-compaction-max-bytes", "007", "--disk-low-threshold-mb", "512"},
       "",
       [](const AgentConfiguration& c) {
         // The threshold is raised from 0 to its minimum of 1, whereas a depth of 0 is kept.
         EXPECT_EQ(c.fileEventFullScanPathThreshold, 1);
         EXPECT_EQ(c.providerSnapshotMaxDepth, 0);
         // Leading zeros do not switch to octal or cause a refusal: 007 is 7.
         EXPECT_EQ(c.journalCompactionPolicy.maximumBytes, 7);
         // 512 megabytes times 1048576 gives 536870912 bytes.
         EXPECT_EQ(c.diskLowThresholdBytes, 536870912);
       }},
      {"a disk threshold beyond int64 bytes is clamped", {"--disk-low-threshold-mb", "8796093022208"}, "",
       [](const AgentConfiguration& c) {
         // 8796093022208 is 2 to the power 43. Times 2 to the power 20 it would be 2 to the power
         // 63, one more than a signed 64-bit integer holds, so the result stops at the maximum and
         // does not wrap to a negative number.
         EXPECT_EQ(c.diskLowThresholdBytes, std::numeric_limits<std::int64_t>::max());
       }},
      {"integer 1.0", {"--provider-snapshot-max-depth", "1.0"}, "Invalid value for --provider-snapshot-max-depth: 1.0"},
      {"integer -3", {"--provider-snapshot-max-depth", "-3"}, "Invalid value for --provider-snapshot-max-depth: -3"},
      {"integer beyond int64", {"--disk-low-threshold-mb", "9223372036854775808"},
       "Invalid value for --disk-low-threshold-mb: 9223372036854775808"},
      {"ports: sign and upper bound", {"--lan-api-port", "+8443", "--lan-api-https-port", "65535"}, "",
       [](const AgentConfiguration& c) {
         // A plus sign is accepted in a port. The highest valid port is 65535, and the rows below
         // show 0, -1 and 70000 being refused.
         EXPECT_EQ(c.lanAPIPort, 8443);
         EXPECT_EQ(c.lanAPIHTTPSPort, 65535);
       }},
      {"port 0", {"--lan-api-port", "0"}, "Invalid value for --lan-api-port: 0"},
      {"port 70000", {"--lan-api-port", "70000"}, "Invalid value for --lan-api-port: 70000"},
      {"port -1", {"--upnp-external-port", "-1"}, "Invalid value for --upnp-external-port: -1"},
      {"public endpoints keep their order, any scheme case",
       {"--lan-api-public-endpoint", "HTTPS://home.example:8443/", "--lan-api-public-endpoint", "https://[2001:db8::1]/"},
       "",
       [](const AgentConfiguration& c) {
         // The addresses are kept as typed, with the upper-case scheme and the final slash.
         // Checking them does not rewrite them.
         EXPECT_EQ(c.lanAPIPublicEndpoints,
                   (std::vector<std::string>{"HTTPS://home.example:8443/", "https://[2001:db8::1]/"}));
       }},
      {"public endpoint over http", {"--lan-api-public-endpoint", "http://home.example/"},
       "Invalid value for --lan-api-public-endpoint: http://home.example/"},
      {"public endpoint without host", {"--lan-api-public-endpoint", "https:///path"},
       "Invalid value for --lan-api-public-endpoint: https:///path"},
      {"relay transport is case-sensitive", {"--relay-transport", "WebSocket"},
       "Invalid value for --relay-transport: WebSocket"},
      {"a relay URL that does not parse leaves the field absent",
       {"--relay-transport", "websocket", "--relay-bridge-base-url", "https://relay.example/",
        "--relay-bridge-local-origin-base-url", "not a url"},
       "",
       [](const AgentConfiguration& c) {
         EXPECT_EQ(c.relayTransport, "websocket");
         EXPECT_EQ(c.relayBridgeBaseURL, "https://relay.example/");
         // A relay address that cannot be parsed is dropped and raises no error, in contrast to a
         // public endpoint, where a bad value ends parsing.
         EXPECT_FALSE(c.relayBridgeLocalOriginBaseURL.has_value());
       }},
      {"the placeholder relay of earlier setups switches the relay off",
       {"--enable-relay-bridge", "--relay-bridge-base-url", "https://Relay.Kestrova.example/"},
       "",
       [](const AgentConfiguration& c) {
         // The host is recognised although its case differs from the next row. Both the switch and
         // the address are cleared, and the warning appears because the bridge had been asked for;
         // without the switch the address goes silently.
         EXPECT_FALSE(c.relayBridgeEnabled);
         EXPECT_FALSE(c.relayBridgeBaseURL.has_value());
       },
       {"--relay-bridge-base-url https://Relay.Kestrova.example/ is a placeholder, not a relay service: the relay "
        "bridge stays off"}},
      {"the placeholder without the relay switch is dropped quietly",
       {"--relay-bridge-base-url", "https://relay.kestrova.example/"},
       "",
       [](const AgentConfiguration& c) { EXPECT_FALSE(c.relayBridgeBaseURL.has_value()); }},
      {"a host of blanks", {"--lan-api-host", " \t "}, "Invalid value for --lan-api-host:  \t "},
      {"a host keeps its spaces", {"--lan-api-host", " h "}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.lanAPIHost, " h "); }},
      {"an identifier of no-break spaces", {"--cloudkit-origin-device-id", "\xC2\xA0"},
       "Invalid value for --cloudkit-origin-device-id: \xC2\xA0"},
      {"base64 keys", {"--lan-api-recipient-public-key-base64", "AAEC"}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.lanAPIRecipientPublicKeyRawRepresentation, (Bytes{0, 1, 2})); }},
      {"base64 that does not decode", {"--lan-api-recipient-public-key-base64", "AAE"},
       "Invalid value for --lan-api-recipient-public-key-base64: AAE"},
      {"missing value", {"--run", "--state-dir"}, "Missing value after --state-dir"},
      {"missing raw value", {"--lan-api-tls-identity-password"}, "Missing value after --lan-api-tls-identity-password"},
      {"unknown option", {"--bogus"}, "Invalid argument: --bogus"},
      {"bare word", {"--once", "word"}, "Invalid argument: word"},
      {"no joined values", {"--lan-api-port=1"}, "Invalid argument: --lan-api-port=1"},
      {"inline secrets warn, once per occurrence",
       {"--lan-api-token", "t1", "--lan-api-tls-identity-password", "", "--relay-bridge-token", "r",
        "--lan-api-mac-private-key-base64", "AQ==", "--lan-api-token", "t2"},
       "",
       [](const AgentConfiguration& c) {
         // The token was given twice and the last value is kept, yet the warnings list five
         // entries for four distinct options, in command-line order, because they count
         // occurrences.
         EXPECT_EQ(c.lanAPIToken, "t2");
         // An empty password given inline is a value in its own right, while an empty password
         // file is refused further down.
         EXPECT_EQ(c.lanAPITLSIdentityPassword, "");
         EXPECT_EQ(c.relayBridgeToken, "r");
         // "AQ==" is the base64 form of the single byte 1.
         EXPECT_EQ(c.lanAPIMacPrivateKeyRawRepresentation, Bytes{1});
       },
       {"--lan-api-token exposes the token in the process list; use --lan-api-token-file",
        "--lan-api-tls-identity-password exposes the password in the process list; use "
        "--lan-api-tls-identity-password-file",
        "--relay-bridge-token exposes the token in the process list and is never renewed; use --relay-bridge-token-file",
        "--lan-api-mac-private-key-base64 exposes the private key in the process list; leave it out and the agent "
        "keeps its agreement key in lan-api-mac-agreement.json in the state folder",
        "--lan-api-token exposes the token in the process list; use --lan-api-token-file"}},
      {"secret after blank lines", {"--lan-api-token-file", tokenAfterBlankLines}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.lanAPIToken, "abc"); }},
      {"secret without its tab", {"--lan-api-tls-identity-password-file", tokenWithTab}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.lanAPITLSIdentityPassword, "secret"); }},
      {"secret after every kind of line break", {"--lan-api-token-file", tokenAfterSeparators}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.lanAPIToken, "tok"); }},
      {"secret with an ill-formed byte", {"--lan-api-token-file", tokenInvalidUTF8}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.lanAPIToken, "a\xEF\xBF\xBDz"); }},
      {"secret file of blanks", {"--lan-api-token-file", blankOnly}, "Invalid value for --lan-api-token-file: " + blankOnly},
      {"empty secret file", {"--lan-api-tls-identity-password-file", emptyFile},
       "Invalid value for --lan-api-tls-identity-password-file: " + emptyFile},
      {"missing secret file", {"--lan-api-token-file", missing}, "Cannot read --lan-api-token-file file: " + missing},
      {"a folder is not a secret file", {"--lan-api-token-file", aFolder},
       "Cannot read --lan-api-token-file file: " + aFolder},
      {"a secret file open to the group warns", {"--lan-api-token-file", sharedToken}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.lanAPIToken, "open"); },
       {"--lan-api-token-file " + sharedToken + " is readable by other users (mode 640); chmod 600 it"}},
      {"no record store file", {}, "", [](const AgentConfiguration& c) { EXPECT_FALSE(c.cloudKitRecordStore); }},
      {"a SQLite record store", {"--cloudkit-record-store-file", sqliteStore}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.cloudKitRecordStore, "sqlite:records/cloud.sqlite"); }},
      {"a server record store", {"--cloudkit-record-store-file", serverStore}, "",
       [](const AgentConfiguration& c) {
         // The line is kept whole, with user, password and port. Splitting it is left to the code
         // that opens the store.
         EXPECT_EQ(c.cloudKitRecordStore, "postgresql://agent:pw@db.example:5432/records");
       }},
      {"a record store file open to others warns", {"--cloudkit-record-store-file", sharedStore}, "",
       [](const AgentConfiguration& c) { EXPECT_EQ(c.cloudKitRecordStore, "postgres://agent:pw@db/records"); },
       {"--cloudkit-record-store-file " + sharedStore + " is readable by other users (mode 644); chmod 600 it"}},
      {"an unreadable record store file", {"--cloudkit-record-store-file", missing},
       "Cannot read --cloudkit-record-store-file file: " + missing},
      // The message names the file, never the line, which may hold a password.
      {"a record store of another kind", {"--cloudkit-record-store-file", foreignStore},
       "Invalid value for --cloudkit-record-store-file: " + foreignStore},
      {"a SQLite record store without a path", {"--cloudkit-record-store-file", bareSQLite},
       "Invalid value for --cloudkit-record-store-file: " + bareSQLite},
  };
  runCases(cases);
}

// The help is generated from the parser's own table: every entry documents itself, every entry is
// an option the parser takes (with the kind of value the help names), and no name is listed twice.
// The tray's process runs with the locale of its environment, whose decimal point may be a comma.
TEST(AgentConfiguration, ReadsIntervalsTheSameUnderACommaLocale) {
  // Declared outside the block so that the result can be compared after the comma locale has
  // ended. It is optional because the configuration is made by parsing and assigned later.
  std::optional<AgentConfiguration> configuration;
  {
    const testing::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale can be built here";
    // A reader that followed the locale would stop at the point in "0.25" and see 0, or reject the
    // text. The second value adds an exponent: 1.5e1 is 15.
    configuration = AgentConfiguration::parse({"--heartbeat-interval", "0.25", "--scan-interval", "1.5e1"}, kDefaults);
  }
  EXPECT_EQ(configuration->heartbeatInterval, 0.25);
  EXPECT_EQ(configuration->scanInterval, 15);
}

TEST(AgentConfiguration, EveryOptionOfTheTableIsDocumented) {
  const auto options = AgentConfiguration::optionHelp();
  // Guards against an empty or badly cut table, for which the loop below would pass without having
  // checked much.
  ASSERT_GT(options.size(), 70u);
  std::set<std::string> names;
  for (const auto& option : options) {
    SCOPED_TRACE(option.name);
    EXPECT_TRUE(names.insert(option.name).second) << "listed twice";
    EXPECT_FALSE(option.help.empty()) << "an option needs its help text";
    // The option is passed alone, which tells the two kinds apart. A plain switch parses, so its
    // help must name no value; an option with a value fails with the missing-value error, so its
    // help must name one. Any other AgentError, such as the one for an unknown option, means that
    // the help lists something the parser does not take.
    std::vector<std::string> arguments{option.name};
    try {
      AgentConfiguration::parse(arguments, kDefaults);
      EXPECT_TRUE(option.valueName.empty()) << "parsed without the value the help names";
    } catch (const AgentError& refused) {
      EXPECT_EQ(refused.errorCase(), AgentError::Case::missingValue) << refused.what();
      EXPECT_FALSE(option.valueName.empty()) << "takes a value the help does not name";
    }
  }
}

TEST(AgentConfiguration, HelpShowsTheDefaultsTheParserUses) {
  // With no arguments, the parser returns its own defaults to compare the help against.
  const auto defaults = AgentConfiguration::parse({}, kDefaults);
  // Ties three things together: the option, the default its help line must end with, and the value
  // the parser really used, turned into text.
  struct DefaultCase {
    std::string option;
    std::string shownDefault;
    std::string actual;
  };
  // Some values are converted to the unit the help uses: the disk threshold of 2147483648 bytes
  // divided by 1048576 gives 2048. The state folder shows a symbolic parent, so just its last
  // component comes from the parser.
  const DefaultCase cases[] = {
      {"--heartbeat-interval", "15", std::to_string(static_cast<int>(defaults.heartbeatInterval))},
      {"--scan-interval", "3600", std::to_string(static_cast<int>(defaults.scanInterval))},
      {"--file-event-full-scan-threshold", "512", std::to_string(defaults.fileEventFullScanPathThreshold)},
      {"--lan-api-host", "0.0.0.0", defaults.lanAPIHost},
      {"--lan-api-port", "8765", std::to_string(defaults.lanAPIPort)},
      {"--disk-low-threshold-mb", "2048", std::to_string(defaults.diskLowThresholdBytes / 1048576)},
      {"--relay-transport", "longpoll", defaults.relayTransport},
      {"--cloudkit-container-id", "iCloud.com.norrit.tovrel", defaults.cloudKitContainerIdentifier},
      {"--state-dir", "<support folder>/Agent", "<support folder>/" + defaults.stateDirectory.filename().string()},
  };
  const std::string text = AgentConfiguration::optionHelpText();
  for (const auto& c : cases) {
    EXPECT_EQ(c.shownDefault, c.actual) << c.option;
    // The two blanks in front and the one behind keep the search from stopping at a longer option
    // that begins with the same text, or at a mention of the name inside another description.
    const auto line = text.find("  " + c.option + " ");
    ASSERT_NE(line, std::string::npos) << c.option;
    // Cuts out the line up to its line break. On a last line without one the length becomes very
    // large, and substr then stops at the end of the text.
    const std::string shown = text.substr(line, text.find('\n', line) - line);
    EXPECT_TRUE(shown.ends_with("(default: " + c.shownDefault + ")")) << shown;
  }
}

TEST(AgentValueReaders, CleansTheHostNameIntoTheOriginDeviceID) {
  struct HostCase {
    std::string hostName;
    std::string expected;
  };
  // Letters are put in lower case, runs of other characters become one hyphen, and hyphens at the
  // ends go away. "Studio-Mac.local" thus gives "studio-mac-local", and the stretch " . . " in the
  // fourth row shrinks to a single hyphen. If nothing is left, as with "!!!...", the word "local"
  // stands in, so the identifier does not end in a bare hyphen. Letters and digits outside ASCII
  // are kept.
  const HostCase cases[] = {
      {"Studio-Mac.local", "mac-agent-studio-mac-local"},
      {"!!!...", "mac-agent-local"},
      {"", "mac-agent-local"},
      {"alpha . . beta", "mac-agent-alpha-beta"},
      {"-Café_Ünï-", "mac-agent-café-ünï"},
      {"e\xCC\x81t\xC3\xA9", "mac-agent-e\xCC\x81t\xC3\xA9"},  // a combining accent stays with its letter
      {"mac\xD9\xA1\xD9\xA2", "mac-agent-mac\xD9\xA1\xD9\xA2"},  // Arabic-Indic digits are numbers
      {"ΣΟΦΙΑ", "mac-agent-σοφια"},
      {"\xFF\xFE", "mac-agent-local"},  // ill-formed bytes become U+FFFD, then "-"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentValueReaders::originDeviceIDForHostName(c.hostName).rawValue(), c.expected) << c.hostName;
  }
  // The name of the machine running the test is unknown, so just the fixed prefix is checked.
  // Searching backwards from position 0 can match at the start and nowhere else.
  EXPECT_EQ(AgentValueReaders::defaultCloudKitOriginDeviceID().rawValue().rfind("mac-agent-", 0), 0u);
}

TEST(AgentError, RendersTheFixedMessages) {
  // Seconds are shown without their fraction, cut and not rounded: 30.9 reads as 30. Infinity has
  // no integer form and is written as "inf". For 1e30 the digits are those of the nearest double,
  // which is why they are not a one followed by zeros; converting it to a 64-bit integer first
  // would overflow.
  const std::pair<AgentError, std::string> cases[] = {
      {AgentError::invalidValue("--lan-api-port", "0"), "Invalid value for --lan-api-port: 0"},
      {AgentError::cloudKitDrainTimedOut(45.0), "CloudKit drain timed out after 45 seconds"},
      {AgentError::cloudKitSnapshotUploadTimedOut(30.9), "CloudKit snapshot upload timed out after 30 seconds"},
      {AgentError::cloudKitDrainTimedOut(std::numeric_limits<double>::infinity()),
       "CloudKit drain timed out after inf seconds"},
      {AgentError::cloudKitDrainTimedOut(1e30), "CloudKit drain timed out after 1000000000000000019884624838656 seconds"},
      {AgentError::fileEventStreamStartFailed({"/a", "/b"}), "Failed to start inotify watches for roots: /a, /b"},
      {AgentError::unreadableSecretFile("--lan-api-token-file", "/t"), "Cannot read --lan-api-token-file file: /t"},
  };
  // Compares what(), the text a general exception handler sees, whereas the parser table compares
  // message().
  for (const auto& [error, message] : cases) EXPECT_EQ(std::string(error.what()), message);
}

}  // namespace agent_configuration_test
}  // namespace kestrova
