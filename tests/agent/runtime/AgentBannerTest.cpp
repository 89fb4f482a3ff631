/*
 * Checks the banner text and the one-tick summary that AgentBanner builds, by comparing them with
 * literal strings. The banner tests start from the same minimal facts, change the fields they are
 * about and search the resulting text for lines or parts of lines. The first test compares the
 * entire text instead, which also fixes the order of the lines. Paths and addresses are plain data
 * here; the tests create no files and open no connections.
 */
#include <gtest/gtest.h>

#include "agent/runtime/AgentBanner.h"

namespace kestrova {
namespace agent_banner_test {

// The minimal facts have no roots and no listener. rootsFile equals defaultRootsFile, which keeps
// --roots-file out of the suggested command; a test that wants the flag changes rootsFile alone.
AgentBannerFacts bareFacts() {
  AgentBannerFacts facts;
  facts.version = "1.2.3";
  facts.stateDirectory = "/home/ann/.local/share/Kestrova/Agent";
  facts.executable = "/opt/kestrova/KestrovaAgent";
  facts.rootsFile = "/home/ann/.local/share/Kestrova/roots.json";
  facts.defaultRootsFile = facts.rootsFile;
  return facts;
}

TEST(AgentBanner, SaysHowToAddTheFirstFolderAndThatTheLanAPIIsOff) {
  EXPECT_EQ(AgentBanner::text(bareFacts()),
            "Kestrova agent 1.2.3\n"
            "  state folder: /home/ann/.local/share/Kestrova/Agent\n"
            "  serving: no folder yet\n"
            "  add a folder: /opt/kestrova/KestrovaAgent --authorize-root --authorize-root-path DIR (the running agent "
            "picks it up)\n"
            "  LAN API: off (--enable-lan-api turns it on)\n"
            "  stop: Ctrl-C or SIGTERM (a second one exits at once)\n");
}

TEST(AgentBanner, ShowsRootsListenersPinAndHowToReachThem) {
  AgentBannerFacts facts = bareFacts();
  // This path differs from defaultRootsFile, so the suggested command has to name it. Its space
  // makes the single quotes necessary, or a shell would split it into two arguments.
  facts.rootsFile = "/srv/my roots.json";
  // An absent count means "not scanned yet", which is distinct from a count of 0.
  facts.roots = {{"/srv/photos", 1200}, {"/srv/new", std::nullopt}};
  AgentBannerFacts::Listener listener;
  // A client cannot use the wildcard address, so the banner lists the LAN address and then
  // loopback, with HTTP before HTTPS. One LAN address and two ports thus give four URLs.
  listener.host = "0.0.0.0";
  listener.httpPort = 18783;
  listener.httpsPort = 18784;
  listener.certificatePin = std::string(64, 'a');
  listener.certificateFile = "/state/lan-api-certificate.pem";
  listener.tokenFile = "/support/lan-api-token";
  listener.bearerAccepted = true;
  listener.pairingAvailable = true;
  facts.listener = listener;
  facts.lanAddresses = {"192.168.1.20"};
  const std::string text = AgentBanner::text(facts);

  // The leading spaces and the closing newline of an entry pin where the line starts and ends. The
  // --authorize-root-path entry begins in the middle of its line, because only the added
  // --roots-file matters there.
  for (const std::string& line : std::vector<std::string>{
           "  serving: /srv/photos (1200 items)\n",
           "  serving: /srv/new (not scanned yet)\n",
           "--authorize-root-path DIR --roots-file '/srv/my roots.json' (the running agent picks it up)\n",
           "  listening: http://192.168.1.20:18783, https://192.168.1.20:18784, http://127.0.0.1:18783, "
           "https://127.0.0.1:18784\n",
           "  certificate SHA-256: " + std::string(64, 'a') + "\n",
           "  check it: curl --cacert /state/lan-api-certificate.pem -H \"Authorization: Bearer $(cat "
           "/support/lan-api-token)\" https://127.0.0.1:18784/kestrova/v2/status\n",
           "  pair a phone: curl -X POST -H \"X-Kestrova-Local-Token: $(cat "
           "/home/ann/.local/share/Kestrova/Agent/local-ui-token)\" "
           "http://127.0.0.1:18783/kestrova/local/pairing/invite, then show its \"payload\" to the phone as a QR code\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }

  // A token the registry refuses is not offered, and without a registry there is no pairing.
  listener.bearerAccepted = false;
  listener.pairingAvailable = false;
  listener.host = "127.0.0.1";
  listener.httpsPort.reset();
  // The facts hold their own copy of the listener, so the changes above take effect only after
  // this assignment.
  facts.listener = listener;
  const std::string narrow = AgentBanner::text(facts);
  EXPECT_EQ(narrow.find("check it"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("  listening: http://127.0.0.1:18783\n"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("  pairing: needs HTTPS and a device registry"), std::string::npos) << narrow;
}

TEST(AgentBanner, CountsOneItemInTheSingularAndSaysWhereTheSnapshotDepthStopsTheCounts) {
  AgentBannerFacts facts = bareFacts();
  // Only 1 takes the singular. A count of 0 belongs to a scanned, empty folder and reads "0
  // items".
  facts.roots = {{"/srv/one", 1}, {"/srv/none", 0}};
  std::string text = AgentBanner::text(facts);
  EXPECT_NE(text.find("  serving: /srv/one (1 item)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  serving: /srv/none (0 items)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("snapshot depth"), std::string::npos) << text;

  facts.snapshotMaxDepth = 3;
  text = AgentBanner::text(facts);
  EXPECT_NE(text.find("  snapshot depth: 3 levels below each folder; the counts and the snapshot route stop there, "
                      "browsing through the folder index does not\n"),
            std::string::npos)
      << text;
}

TEST(AgentBanner, SaysHowAPhoneAwayFromHomeReachesTheListener) {
  struct Case {
    std::optional<std::string> relay;
    std::vector<std::string> publicEndpoints;
    bool routerPortMapping;
    std::string line;
  };
  // This has no newline because the cases continue the sentence: the first ends it at once, the
  // second appends two endpoints and the router's address.
  const std::string lanOnly = "  away from home: no relay configured, so a phone reaches this computer only on the LAN";
  // The last case sets a relay together with an endpoint and port mapping. Its line ends right
  // after the relay, so the relay displaces the other ways in.
  const Case cases[] = {
      {std::nullopt, {}, false, lanOnly + "\n"},
      {std::nullopt, {"https://home.example:8443/", "https://[2001:db8::1]/"}, true,
       lanOnly + " or at https://home.example:8443/ or at https://[2001:db8::1]/ or at the router's public address "
                 "(UPnP)\n"},
      {"https://relay.example/", {"https://home.example/"}, true, "  away from home: through the relay https://relay.example/\n"},
  };
  for (const auto& c : cases) {
    AgentBannerFacts facts = bareFacts();
    facts.listener = AgentBannerFacts::Listener{.host = "0.0.0.0", .httpPort = 18783};
    facts.relayBaseURL = c.relay;
    facts.publicEndpoints = c.publicEndpoints;
    facts.routerPortMapping = c.routerPortMapping;
    const std::string text = AgentBanner::text(facts);
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\nin:\n" << text;
    // The first and the last occurrence coincide, so the phrase appears exactly once.
    EXPECT_EQ(text.find("away from home"), text.rfind("away from home")) << text;

    // Nothing reaches an agent without a listener, so there is nothing to say.
    facts.listener.reset();
    EXPECT_EQ(AgentBanner::text(facts).find("away from home"), std::string::npos);
  }
}

TEST(AgentBanner, SummarisesOneTick) {
  struct Case {
    std::int64_t roots, items, changes, milliseconds;
    std::string line;
  };
  // Times are shown in seconds with one decimal: 843 ms gives 0.8 and 12345 ms gives 12.3. A
  // negative change count, such as -40, is reported as 0.
  const Case cases[] = {
      {2, 1500, 12, 843, "once: 2 roots, 1500 items, 12 changes written, 0.8 s\n"},
      {1, 1, 1, 12'345, "once: 1 root, 1 item, 1 change written, 12.3 s\n"},
      {0, 0, -40, 0, "once: 0 roots, 0 items, 0 changes written, 0.0 s\n"},  // the journal started anew
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentBanner::onceSummary(c.roots, c.items, c.changes, std::chrono::milliseconds(c.milliseconds)), c.line);
  }
}

}  // namespace agent_banner_test
}  // namespace kestrova
