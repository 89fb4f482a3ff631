/*
 * Covers the parts of the setup that need neither a relay nor openssl: the file layout, the
 * agent's command line, the takeover of arguments from an older plist, and the helpers for private
 * files and random text. Paths and argument lists are computed from their inputs and compared
 * whole, so their order counts too. The remaining tests work on real files in a temporary folder.
 * Where input cannot be used, the readers return nullopt, while a failed write throws.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "agent/setup/AgentSetup.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_setup_test {

using testing::TemporaryFolder;
using Arguments = std::vector<std::string>;

// Only text is derived from this home, so the folder need not exist.
const AgentSetupPaths kPaths = AgentSetupPaths::make("/home/ana", std::nullopt, std::nullopt);

TEST(AgentSetupPaths, FollowTheBaseDirectoryVariables) {
  EXPECT_EQ(kPaths.support, "/home/ana/.local/share/Kestrova");
  EXPECT_EQ(kPaths.logs, "/home/ana/.local/state/Kestrova");
  EXPECT_EQ(kPaths.p12PasswordFile(), "/home/ana/.local/share/Kestrova/TLS/lan-api.p12.password");
  EXPECT_EQ(kPaths.relayEnrollTokenFile(), "/home/ana/.local/share/Kestrova/relay/enroll-token");

  // The second argument replaces the base for `support`, the third the base for `logs`; "Kestrova"
  // is appended to either.
  const auto configured = AgentSetupPaths::make("/home/ana", "/data", "/state");
  EXPECT_EQ(configured.support, "/data/Kestrova");
  EXPECT_EQ(configured.logs, "/state/Kestrova");
  // Relative or empty values are ignored, as the base-directory rules say.
  EXPECT_EQ(AgentSetupPaths::make("/home/ana", "data", "").support, kPaths.support);
}

TEST(AgentSetup, BuildsTheAgentCommandLine) {
  const Arguments fixed = {
      "--run",
      "--state-dir", "/home/ana/.local/share/Kestrova/Agent/",
      "--roots-file", "/home/ana/.local/share/Kestrova/roots.json",
      "--scan-interval", "3600",
      "--enable-lan-api",
      "--lan-api-host", "0.0.0.0",
      "--lan-api-port", "8765",
      "--lan-api-token-file", "/home/ana/.local/share/Kestrova/lan-api-token",
      "--lan-api-origin-read-timeout", "5",
      "--provider-snapshot-lazy-content",
      "--disk-low-threshold-mb", "2048",
      "--lan-api-device-registry", "/home/ana/.local/share/Kestrova/paired-devices.json",
      "--lan-api-mac-device-id", "mac-0123",
      "--lan-api-https-port", "8766",
      "--lan-api-tls-identity-p12", "/home/ana/.local/share/Kestrova/TLS/lan-api.p12",
      "--lan-api-tls-identity-password-file", "/home/ana/.local/share/Kestrova/TLS/lan-api.p12.password",
      "--lan-api-tls-certificate-sha256", "pin",
  };
  // Adjacent string literals merge without an error, so a forgotten comma above would silently
  // join two arguments. The count reveals that.
  ASSERT_EQ(fixed.size(), 31u);

  AgentSetupOptions options;
  options.httpPort = 8765;
  options.httpsPort = 8766;
  Arguments expected = fixed;
  // One of the two sleep flags is present in both lists: this one by default,
  // "--prevent-idle-sleep" when the option is set.
  expected.push_back("--allow-idle-sleep");
  EXPECT_EQ(AgentSetup::arguments(kPaths, options, "mac-0123", "pin"), expected);

  options.maxDepth = 3;
  options.upnp = true;
  options.preventIdleSleep = true;
  // Deliberately not in alphabetical order: endpoints keep the order given, and the flag is
  // repeated before each of them.
  options.publicEndpoints = {"https://b.example/", "https://a.example:9/"};
  expected = fixed;
  for (const char* tail : {"--provider-snapshot-max-depth", "3", "--prevent-idle-sleep", "--upnp-port-mapping",
                           "--lan-api-public-endpoint", "https://b.example/", "--lan-api-public-endpoint",
                           "https://a.example:9/"}) {
    expected.push_back(tail);
  }
  EXPECT_EQ(AgentSetup::arguments(kPaths, options, "mac-0123", "pin"), expected);

  EXPECT_EQ(AgentSetup::relayArguments(kPaths, "https://relay.example/", "tun-1", "mac-0123"),
            (Arguments{"--enable-relay-bridge", "--relay-transport", "websocket", "--relay-bridge-base-url",
                       "https://relay.example/", "--relay-bridge-tunnel-id", "tun-1", "--relay-bridge-target-device-id",
                       "mac-0123", "--relay-bridge-token-file", "/home/ana/.local/share/Kestrova/relay/bridge-token",
                       "--relay-enroll-token-file", "/home/ana/.local/share/Kestrova/relay/enroll-token"}));
}

// Surrounds the given value with other keys and a comment, so the reader has to find
// ProgramArguments by its key and not by position.
std::string plistWith(std::string_view programArguments) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.norrit.tovrel.agent</string>
  <key>RunAtLoad</key><true/>
  <!-- the script's command line -->
  <key>ProgramArguments</key>
)") + std::string(programArguments) + R"(
</dict>
</plist>
)";
}

// The first array element is the program and is dropped; what remains has to contain "--run". That
// is why an array holding only "--run" gives nothing. One element of another type, a private key
// among the arguments or broken XML rejects the whole list, so a partial command line is not taken
// over.
TEST(AgentSetup, TakesOverAScriptAgentsArguments) {
  TemporaryFolder folder;
  struct Case {
    std::string contents;
    std::optional<Arguments> expected;
  };
  // Text is decoded before it is returned: "a &amp; b&#x2F;" becomes "a & b/", and a CDATA section
  // gives its raw content. An empty string element stays as an empty argument, because dropping it
  // would shift the ones after it.
  const Case cases[] = {
      {plistWith("<array><string>/opt/agent</string><string>--run</string><string>--lan-api-port</string>"
                 "<string>1</string></array>"),
       Arguments{"--run", "--lan-api-port", "1"}},
      {plistWith("<array><string>/opt/agent</string><string>--run</string><string>a &amp; b&#x2F;</string>"
                 "<string><![CDATA[<x>]]></string><string/></array>"),
       Arguments{"--run", "a & b/", "<x>", ""}},
      {plistWith("<array><string>/opt/agent</string><string>--once</string></array>"), std::nullopt},
      {plistWith("<array><string>--run</string></array>"), std::nullopt},
      {plistWith("<array><string>/opt/agent</string><string>--run</string><integer>1</integer></array>"), std::nullopt},
      {plistWith("<string>/opt/agent --run</string>"), std::nullopt},
      {plistWith("<array><string>/opt/agent</string><string>--run</string><string>--lan-api-mac-private-key-base64"
                 "</string><string>AQ==</string></array>"),
       std::nullopt},
      {plistWith("<array><string>/opt/agent</string><string>--run</string></array"), std::nullopt},
      {"<plist><array><string>/opt/agent</string><string>--run</string></array></plist>", std::nullopt},
      {"bplist00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = folder.write("agent.plist", c.contents);
    EXPECT_EQ(AgentSetup::legacyArguments(file), c.expected) << c.contents;
  }
  EXPECT_EQ(AgentSetup::legacyArguments(folder / "missing.plist"), std::nullopt);
}

// A second write replaces the first completely, and missing parent folders are created without any
// access for group or others.
TEST(AgentSetup, WritesPrivateFilesAtomically) {
  TemporaryFolder folder;
  const auto file = folder / "new" / "deeper" / "token";
  AgentSetup::writePrivate("first\n", file);
  AgentSetup::writePrivate("second\n", file);
  EXPECT_EQ(testing::readFile(file), "second\n");
  EXPECT_EQ(testing::permissionsOf(file), 0600u);
  // The mask 0077 keeps only the bits for group and others, so the owner's bits are left open.
  EXPECT_EQ(testing::permissionsOf(folder / "new") & 0077, 0u);
  EXPECT_EQ(testing::permissionsOf(folder / "new" / "deeper") & 0077, 0u);
  // Counts the direct entries of a folder, which exposes a temporary file left beside the target.
  const auto entries = [](const std::filesystem::path& path) {
    return std::distance(std::filesystem::directory_iterator(path), std::filesystem::directory_iterator());
  };
  EXPECT_EQ(entries(file.parent_path()), 1);

  // A folder in the way: the rename fails and nothing is left behind.
  std::filesystem::create_directories(folder / "busy" / "child");
  EXPECT_THROW(AgentSetup::writePrivate("x", folder / "busy"), std::system_error);
  // The two entries are "new" and "busy"; a leftover from the failed write would be a third.
  EXPECT_EQ(entries(folder.path()), 2);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "busy" / "child"));
}

// Line breaks at the start are skipped, then the first line is trimmed. "\n\n  abc  \n" gives
// "abc", but in "   \nabc\n" the first line holds only blanks, so the result is nothing and the
// second line is not tried.
TEST(AgentSetup, ReadsTheFirstLineOfAOneLineFile) {
  TemporaryFolder folder;
  struct Case {
    std::string contents;
    std::optional<std::string> expected;
  };
  // Trimming covers Unicode as well: the third row has a line separator in front and a no-break
  // space behind "tok". The byte FF cannot occur in UTF-8, so the last row is refused as a whole.
  const Case cases[] = {
      {"\n\n  abc  \n", "abc"},
      {"   \nabc\n", std::nullopt},
      {"\xE2\x80\xA8\ttok\xC2\xA0\r\nnext", "tok"},
      {"", std::nullopt},
      {"ab\xFF\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentSetup::readFirstLine(folder.write("line", c.contents)), c.expected) << c.contents;
  }
  EXPECT_EQ(AgentSetup::readFirstLine(folder / "missing"), std::nullopt);
}

// The argument counts bytes, and each byte gives two digits: 12 bytes make 24 characters, and zero
// bytes an empty string. Two draws of 96 random bits are equal so rarely that the comparison is
// dependable.
TEST(AgentSetup, DrawsRandomHex) {
  const std::string hex = AgentSetup::randomHex(12);
  EXPECT_EQ(hex.size(), 24u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_NE(AgentSetup::randomHex(12), hex);
  EXPECT_EQ(AgentSetup::randomHex(0), "");
}

}  // namespace agent_setup_test
}  // namespace kestrova
