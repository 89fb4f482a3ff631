/*
 * Checks how the agent keeps its bridge token current and hands out relay tokens, with a scripted
 * minter in place of the network and with times passed in as arguments. The fixture supplies a
 * temporary folder, a configuration and one manager made on first use; a test writes token files
 * and scripts answers, then calls the manager at chosen times and compares outcomes, mint calls,
 * log lines and callback counts. Plain tests cover the two calculations beneath it: when a token
 * is due for refresh, and which tokens have readable claims. Configuration has to be complete
 * before the first call of manager().
 */
#include "agent/relay/AgentRelayCredentialManager.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/relay/AgentRelayCredentialError.h"
#include "core/relay/RelayTokenClaims.h"
#include "RelayTokenSupport.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_relay_credential_manager_test {

using Outcome = AgentRelayCredentialManager::MaintenanceOutcome;
using testing::relayToken;

// The conversion gives an optional that is dereferenced unchecked, so pass only seconds that a
// Date can represent.
Date at(double seconds) { return *dates::fromSecondsSince1970(seconds); }

class CredentialManagerTest : public ::testing::Test {
 protected:
  // Built on first use, so a test can still change the configuration before its first call. The
  // null check takes no lock: a test with several threads must let one call finish before another
  // thread makes its own.
  AgentRelayCredentialManager& manager() {
    if (!manager_) {
      manager_ = std::make_unique<AgentRelayCredentialManager>(
          configuration, minter, [this](const std::string& line) { logged.push_back(line); });
      // The callbacks and the log function write to plain members of the fixture without a lock,
      // so read the counters and the log only while no other thread is inside the manager.
      manager_->setOnBridgeTokenChanged([this] { ++changedCalls; });
      manager_->setOnBridgeTokenRevoked([this] { ++revokedCalls; });
    }
    return *manager_;
  }

  // Only paths are set here and no token file exists until a test writes one. The two files lie in
  // different directories, so in the enrolment test the "relay" directory is not made by the test
  // itself, and its permissions can be checked.
  void SetUp() override {
    configuration.relayBaseURL = "https://relay.example/base";
    configuration.tunnelID = "tunnel-1";
    configuration.targetDeviceID = "mac-1";
    configuration.bridgeTokenFile = folder / "relay" / "bridge-token";
    configuration.enrollTokenFile = folder / "setup" / "enroll-token";
  }
  // The file ends in a newline, as a stored token does; comparisons of the whole file must add it.
  void writeBridgeToken(const std::string& token) { folder.write("relay/bridge-token", token + "\n"); }

  testing::TemporaryFolder folder;
  AgentRelayCredentialManager::Configuration configuration;
  std::shared_ptr<testing::ScriptedMinter> minter = std::make_shared<testing::ScriptedMinter>();
  std::vector<std::string> logged;
  int changedCalls = 0;
  int revokedCalls = 0;

 private:
  // Declared last and therefore destroyed first, while the log, the counters and the folder that
  // its callbacks and paths refer to still exist.
  std::unique_ptr<AgentRelayCredentialManager> manager_;
};

// Half the lifetime is taken in whole seconds and added to the issue time. From 1000 to 1007 the
// lifetime is 7, its half is 3, and the token is due from 1003.0 on but not yet at 1002.999.
TEST(DirectRelayCredentialsRefresh, IsDueFromTheTruncatedMidpointOfTheLifetime) {
  struct Case {
    std::int64_t issuedAt;
    std::int64_t expiresAt;
    double now;
    bool due;
  };
  constexpr std::int64_t week = 604'800;
  // For the week, half is 302 400 s, so 303 399 is too early and 303 400 is due. In the extreme
  // rows the lifetime itself exceeds int64: from INT64_MIN + 5 to INT64_MAX the midpoint is 2, so
  // 1000 is due; from INT64_MIN it is -1, so -1000 is not.
  const Case cases[] = {
      {1000, 1000, 0, true},       {1001, 1000, 0, true},  // no positive lifetime: always due
      {1000, 1007, 1002.999, false}, {1000, 1007, 1003.0, true},
      {1000, 1000 + week, 1000 + week / 2 - 1, false}, {1000, 1000 + week, 1000 + week / 2, true},
      {1000, 1000 + week, 1000 + 2 * week, true},  // also after the expiry
      // A lifetime too long for int64 still gives an answer.
      {INT64_MIN + 5, INT64_MAX, 1000, true}, {INT64_MIN, INT64_MAX, -1000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectRelayCredentials::needsRefresh(c.issuedAt, c.expiresAt, at(c.now)), c.due)
        << c.issuedAt << " " << c.expiresAt << " " << c.now;
  }
}

// Reading claims does not verify the third part: "x" and even an empty one are accepted. A result
// therefore says what the token claims, not that the relay issued it.
TEST(RelayTokenClaimsTest, ReadsOnlyTokensOfTheRelayForm) {
  const std::string claims = R"({"scope":"relay","tunnelID":"t","targetDeviceID":"m","iat":10.9,"exp":20})";
  const std::string body = Base64::encodeURL(bytesOf(claims));
  const auto parsed = RelayTokenClaims::fromToken("v1." + body + ".x");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (RelayTokenClaims{"relay", "t", "m", 10, 20}));  // fractions truncated

  // The claims are 73 bytes, one more than a multiple of three, so this form ends in "==" and the
  // first case really tests padding.
  const std::string padded = Base64::encode(bytesOf(claims));
  struct Case {
    std::string token;
    bool readable;
  };
  // The last three rows decode as base64 and parse as JSON, but lack "exp", give it as a string,
  // or hold an array instead of an object. Each must yield no claims at all rather than claims
  // with defaults.
  const Case cases[] = {
      {"v1." + padded + ".x", true},  // padding is optional
      {"v1." + body + ".", true},  // the third part may be empty
      {"v1." + body, false},
      {"v1." + body + ".x.y", false},
      {"v2." + body + ".x", false},
      {"v1.@@@@.x", false},
      {"v1.AAAAA.x", false},  // a length of 4n + 1 cannot be padded into base64
      {"v1." + Base64::encodeURL(bytesOf(R"({"scope":"relay","tunnelID":"t","targetDeviceID":"m","iat":1})")) + ".x", false},
      {"v1." + Base64::encodeURL(bytesOf(R"({"scope":"relay","tunnelID":"t","targetDeviceID":"m","iat":1,"exp":"2"})")) + ".x", false},
      {"v1." + Base64::encodeURL(bytesOf(R"(["not an object"])")) + ".x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayTokenClaims::fromToken(c.token).has_value(), c.readable) << c.token;
}

// Empty lines are skipped, and the first line with any character is then trimmed. A line of spaces
// ends the search: it trims to nothing, and the token on the line after it is not used.
TEST_F(CredentialManagerTest, ReadsTheFirstNonEmptyLineTrimmed) {
  struct Case {
    std::string contents;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"\ntoken-a\n", "token-a"},
      {"\r\n\r\n  token-b \t\r\nlater", "token-b"},
      {"   \ntoken-c\n", std::nullopt},  // a first line of spaces gives nothing
      {"\xE2\x80\xA8token-d\xE2\x80\xA9more", "token-d"},  // Unicode line and paragraph separators
      {"\xC2\xA0token-e\xE3\x80\x80", "token-e"},           // no-break and ideographic spaces trimmed
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentRelayCredentialManager::readFirstLine(folder.write("line", c.contents)), c.line) << c.contents;
  }
  // A missing file gives the same answer as an empty one, so a caller cannot tell the two apart by
  // this result.
  EXPECT_EQ(AgentRelayCredentialManager::readFirstLine(folder / "missing"), std::nullopt);

  // A blank bridge-token file falls back to the literal token.
  configuration.literalBridgeToken = "literal";
  folder.write("relay/bridge-token", "   \nfrom-file\n");
  // This is the first call of manager() in the test, so the literal token set above is part of its
  // configuration.
  EXPECT_EQ(manager().currentBridgeToken(), "literal");
}

TEST_F(CredentialManagerTest, EnrolsOnceThenRenewsFromHalfLife) {
  folder.write("setup/enroll-token", "enrol-1\n");
  minter->now = [] { return std::int64_t{1'000}; };

  EXPECT_EQ(manager().maintainBridgeToken(at(1000)).outcome, Outcome::enrolled);
  ASSERT_EQ(minter->calls().size(), 1u);
  EXPECT_EQ(minter->calls()[0].scope, "bridge");
  EXPECT_EQ(minter->calls()[0].credential, "enrol-1");
  // No lifetime is asked for with a bridge token; the minting side chooses it.
  EXPECT_EQ(minter->calls()[0].ttlSeconds, std::nullopt);
  const std::string first = testing::readFile(*configuration.bridgeTokenFile);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(testing::permissionsOf(*configuration.bridgeTokenFile), 0600u);
  EXPECT_EQ(testing::permissionsOf(configuration.bridgeTokenFile->parent_path()), 0700u);
  // The enrolment token is spent once the bridge token is stored, so its file goes away and later
  // calls renew with the bridge token instead.
  EXPECT_FALSE(std::filesystem::exists(*configuration.enrollTokenFile));
  EXPECT_EQ(changedCalls, 1);

  EXPECT_EQ(manager().maintainBridgeToken(at(1049.9)).outcome, Outcome::unchanged);
  EXPECT_EQ(minter->calls().size(), 1u);
  minter->now = [] { return std::int64_t{1'050}; };
  EXPECT_EQ(manager().maintainBridgeToken(at(1050)).outcome, Outcome::renewed);
  // Renewal presents the current bridge token as its credential. The stored newline is not part of
  // the token and is cut off for the comparison.
  EXPECT_EQ(minter->calls()[1].credential, first.substr(0, first.size() - 1));
  EXPECT_NE(testing::readFile(*configuration.bridgeTokenFile), first);
  EXPECT_EQ(changedCalls, 2);
  EXPECT_EQ(logged, (std::vector<std::string>{"relay: enrolled, bridge token stored", "relay: bridge token renewed"}));
  // Tokens from this minter start with "v1.", so a log line containing that text would have leaked
  // one.
  for (const auto& line : logged) EXPECT_EQ(line.find("v1."), std::string::npos);
}

// The bridge token comes only from the configuration here. The enrolment path stays set, but no
// file is there, so the manager has nothing to enrol with.
TEST_F(CredentialManagerTest, WithoutAWayToEnrolItWaitsAndSaysWhy) {
  struct Case {
    std::optional<std::string> literal;
    double now;
    Outcome outcome;
    std::optional<std::string> lastError;
  };
  // The literal from 900 to 1100 passes its midpoint at 1000, yet at 1099 it is still used
  // unchanged. At 1100, the expiry second itself, it already counts as expired.
  const Case cases[] = {
      {std::nullopt, 1000, Outcome::awaitingEnrollment, "no relay bridge token (enrollment pending)"},
      {relayToken("bridge", 900, 1100), 1099, Outcome::unchanged, std::nullopt},  // never renewed without a file
      {relayToken("bridge", 900, 1100), 1100, Outcome::awaitingEnrollment, "relay bridge token expired; re-enrollment required"},
      {"opaque-literal", 1e9, Outcome::unchanged, std::nullopt},  // claims that do not read: current for ever
  };
  for (const auto& c : cases) {
    // Each row needs its own literal, while the fixture builds a single manager, so each gets a
    // local one. The empty log function also shows that logging is optional.
    AgentRelayCredentialManager::Configuration literalOnly = configuration;
    literalOnly.bridgeTokenFile.reset();
    literalOnly.literalBridgeToken = c.literal;
    AgentRelayCredentialManager manager(literalOnly, minter, {});
    EXPECT_EQ(manager.maintainBridgeToken(at(c.now)).outcome, c.outcome) << c.now;
    EXPECT_EQ(manager.lastError(), c.lastError);
  }
  EXPECT_TRUE(minter->calls().empty());
}

// The delay is 30 s doubled per failure in a row and capped at 3600 s: after 1920 the next would
// be 3840, so the eighth and ninth are both 3600.
TEST_F(CredentialManagerTest, BacksOffDoublingToTheMaximumAndResetsOnSuccess) {
  // Due from 1 000 000 on, expired only at 2 000 000.
  writeBridgeToken(relayToken("bridge", 0, 2'000'000));
  for (int failure = 0; failure < 9; ++failure) {
    minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::transport("timed out")));
  }
  const double expected[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  // The nine delays add up to 11 010 s, so the last attempt is at 1 011 010, well before the token
  // expires, and all failures are renewal failures.
  double now = 1'000'000;
  for (const double delay : expected) {
    const auto result = manager().maintainBridgeToken(at(now));
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.message, "relay bridge token renewal failed: relay token request failed: timed out");
    EXPECT_EQ(logged.back(), result.message + "; retrying in " + std::to_string(static_cast<int>(delay)) + " s");
    // Half a second before the delay ends nothing is minted, so the call uses up no scripted
    // error. The next round starts exactly at the end of the delay and must try again.
    EXPECT_EQ(manager().maintainBridgeToken(at(now + delay - 0.5)).outcome, Outcome::backingOff) << delay;
    now += delay;
  }
  EXPECT_EQ(manager().lastError(), "relay bridge token renewal failed: relay token request failed: timed out");

  // The renewed token is issued at 2 000 000, far ahead of the test's clock, so it is not due. The
  // failure further down can only come from the older token that is written back to the file.
  minter->now = [] { return std::int64_t{2'000'000}; };
  EXPECT_EQ(manager().maintainBridgeToken(at(now)).outcome, Outcome::renewed);
  EXPECT_EQ(manager().lastError(), std::nullopt);
  // The next failure starts from the first delay again.
  writeBridgeToken(relayToken("bridge", 0, 2'000'000));
  minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::transport("down")));
  EXPECT_EQ(manager().maintainBridgeToken(at(now + 1)).outcome, Outcome::failed);
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().ends_with("; retrying in 30 s")) << logged.back();
}

// Revocation is told apart from other refusals by the code that comes with HTTP 403. It raises the
// callback once and logs its own line before the usual failure line.
TEST_F(CredentialManagerTest, ARevokedTokenIsReportedOnceAndBacksOff) {
  writeBridgeToken(relayToken("bridge", 0, 2000));
  minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::workerRejected(403, "bridge_token_revoked")));
  const auto result = manager().maintainBridgeToken(at(1000));
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_EQ(revokedCalls, 1);
  const std::string failure = "relay bridge token renewal failed: relay token request rejected: HTTP 403 bridge_token_revoked";
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "relay: the Worker revoked this computer's bridge token (reuse detected); re-enrollment required",
                        failure + "; retrying in 30 s"}));
  EXPECT_EQ(manager().maintainBridgeToken(at(1029)).outcome, Outcome::backingOff);
  EXPECT_EQ(revokedCalls, 1);
  EXPECT_EQ(testing::readFile(*configuration.bridgeTokenFile), relayToken("bridge", 0, 2000) + "\n");  // left as it was

  // Another refusal is a plain failure; an answer for another device is never stored.
  minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::workerRejected(403, "forbidden")));
  // At 1030 the first 30 s have passed and a second attempt is made. Its failure doubles the delay
  // to 60 s, so the call at 1200 is clear of the back-off too.
  EXPECT_EQ(manager().maintainBridgeToken(at(1030)).outcome, Outcome::failed);
  minter->script([](const auto&) { return RelayMintedToken{"v1.x.y", "bridge", "tunnel-1", "another-mac", 1, 2}; });
  EXPECT_EQ(manager().maintainBridgeToken(at(1200)).message,
            "relay bridge token renewal failed: relay token response is invalid");
  EXPECT_EQ(revokedCalls, 1);
  EXPECT_EQ(changedCalls, 0);
}

// Maintenance does not wait for a mint that another thread has in progress; it returns busy at
// once, and the mint carries on undisturbed.
TEST_F(CredentialManagerTest, MaintenanceIsBusyWhileARelayTokenIsMinted) {
  writeBridgeToken(relayToken("bridge", 0, 100));
  std::promise<void> minting;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The hook can run only once, since setting the promise a second time throws. Maintenance must
  // therefore return without minting.
  minter->duringMint = [&] {
    minting.set_value();
    released.wait();
  };
  auto route = std::async(std::launch::async, [&] { return manager().relayCredentials(at(1000)); });
  // Waiting here guarantees that the mint is under way. It also means the other thread has
  // finished creating the manager, so calling manager() below does not race with that.
  minting.get_future().wait();
  // An ASSERT here would leave the test before the release, and the destructor of the async future
  // would then wait for ever.
  EXPECT_EQ(manager().maintainBridgeToken(at(1000)).outcome, Outcome::busy);
  release.set_value();
  EXPECT_EQ(route.get().protocolVersion, 2);
}

TEST_F(CredentialManagerTest, ConcurrentRouteRequestsMintOneRelayToken) {
  writeBridgeToken(relayToken("bridge", 0, 100'000));
  // The pause holds the first mint open long enough for the other requests to arrive while it
  // runs; without it they might merely find a cached token.
  minter->duringMint = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  minter->lifetime = 604'800;
  AgentRelayCredentialManager& shared = manager();  // made once, before the threads share it
  std::vector<std::future<DirectRelayCredentials>> routes;
  for (int request = 0; request < 4; ++request) {
    routes.push_back(std::async(std::launch::async, [&] { return shared.relayCredentials(at(1000)); }));
  }
  std::vector<DirectRelayCredentials> documents;
  for (auto& route : routes) documents.push_back(route.get());
  // Counted after all four futures have returned, so no mint can still be running.
  ASSERT_EQ(minter->calls().size(), 1u);
  EXPECT_EQ(minter->calls()[0].scope, "relay");
  EXPECT_EQ(minter->calls()[0].ttlSeconds, 604'800);
  EXPECT_EQ(minter->calls()[0].credential, relayToken("bridge", 0, 100'000));
  for (const auto& document : documents) EXPECT_EQ(document, documents[0]);
  EXPECT_EQ(documents[0], (DirectRelayCredentials{"https://relay.example/base", "tunnel-1", "mac-1", 2,
                                                  documents[0].relayToken, 1000 + 604'800}));
  // Reused until half its lifetime, minted again from then on.
  EXPECT_EQ(manager().relayCredentials(at(1000 + 302'399)), documents[0]);
  EXPECT_EQ(minter->calls().size(), 1u);
  // The minter's clock moves along with the test's, so the new token carries other claims than the
  // cached one.
  minter->now = [] { return std::int64_t{1000 + 302'400}; };
  EXPECT_NE(manager().relayCredentials(at(1000 + 302'400)).relayToken, documents[0].relayToken);
}

// Once a cached token is half used a new one is tried, but a failure is hidden from the caller
// while the old token lasts. Only at its expiry does the error get through.
TEST_F(CredentialManagerTest, AFailedMintHandsOutTheCachedTokenUntilItExpires) {
  writeBridgeToken(relayToken("bridge", 0, 100'000));
  // Neither "issuedAt" nor readable claims: counts as issued at the minting time.
  minter->script([](const auto&) { return RelayMintedToken{"opaque", "relay", "tunnel-1", "mac-1", std::nullopt, 1100}; });
  const auto first = manager().relayCredentials(at(1000.7));
  EXPECT_EQ(first.relayToken, "opaque");
  // The minting time 1000.7 counts as 1000, which with the expiry at 1100 puts the midpoint at
  // 1050. At 1049 the cached token is returned without a mint.
  EXPECT_EQ(manager().relayCredentials(at(1049)), first);
  EXPECT_EQ(minter->calls().size(), 1u);

  minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::workerRejected(500, std::nullopt)));
  EXPECT_EQ(manager().relayCredentials(at(1050)), first);
  // The caller got a usable token, so lastError() is the only sign here that the mint failed.
  EXPECT_EQ(manager().lastError(), "relay token mint failed: relay token request rejected: HTTP 500");

  minter->scriptError(std::make_exception_ptr(AgentRelayCredentialError::transport("down")));
  try {
    manager().relayCredentials(at(1100));
    ADD_FAILURE() << "an expired token was handed out";
  } catch (const AgentRelayCredentialError& error) {
    EXPECT_EQ(error, AgentRelayCredentialError::transport("down"));
  }
  // Without any bridge token the route fails with the enrolment text.
  std::filesystem::remove(*configuration.bridgeTokenFile);
  // A new manager has no cached relay token to fall back on, so the missing bridge token shows at
  // once.
  AgentRelayCredentialManager unenrolled(configuration, minter, {});
  EXPECT_THROW(unenrolled.relayCredentials(at(1000)), AgentRelayCredentialError);
  EXPECT_EQ(unenrolled.lastError(), "relay token mint failed: no relay bridge token (enrollment pending)");
}

}  // namespace agent_relay_credential_manager_test
}  // namespace kestrova
