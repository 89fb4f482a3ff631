/*
 * Checks how relay credentials are split between a key store, which holds the token, and the user
 * defaults, which hold the address, identifiers, protocol version and lifetime. The store cases
 * write through one store object and read back through another, with failures injected into the
 * in-memory key store to show that the defaults change only after the token is written. The later
 * cases test the rules alone: validation, reading the issue time out of a token, and refreshing at
 * half of the lifetime. Times are plain seconds passed in, so no case depends on the real clock.
 */
#include "phone/relay/DirectRelayCredentialsStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "phone/relay/DirectRelayCredentialRules.h"
#include "phone/relay/DirectRelayCredentialsError.h"
#include "phone/relay/DirectRelayTokenKeychainStore.h"
#include "core/transport/DirectLanPrivateKeyStoreError.h"
#include "platform/encoding/Base64.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/keystore/InMemoryKeyStore.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace direct_relay_credentials_store_test {

constexpr const char* appGroup = "group.com.example.test";
using Keys = DirectRelayCredentialsStore::Keys;

Date at(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

// "v1.<claims>.sig" with the claims as unpadded base64url.
std::string token(const std::string& claims) {
  std::string encoded = Base64::encode(bytesOf(claims));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  // The URL-safe alphabet differs from standard Base64 in these two characters alone, so swapping
  // them after encoding is enough.
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return "v1." + encoded + ".signature";
}

// Valid as it stands at time 500, so a case can spoil one field and know that the field is the
// cause. The token has no readable claims, which makes the save time its issue time.
DirectRelayCredentials credentials(std::string relayToken = "tok-1", std::int64_t expiresAt = 700) {
  return {"https://relay.example/base", "tunnel-1", "mac-1", 2, std::move(relayToken), expiresAt};
}

// Every test gets its own fixture, and with it an empty key store and folder. Within a test each
// store() call looks the store up again, so what one call leaves for the next is carried by
// keyStore_ and the defaults under home_.
class RelayCredentialsStoreTest : public ::testing::Test {
 protected:
  UserDefaultsFolders folders() const { return {home_ / "config", home_ / "data"}; }
  DirectRelayCredentialsStore store(const OriginScope& scope = {"origin-mac", appGroup}) const {
    return *DirectRelayCredentialsStore::forScope(scope, keyStore_, folders());
  }
  std::shared_ptr<UserDefaults> defaults(const OriginScope& scope = {"origin-mac", appGroup}) const {
    return scope.defaults(folders());
  }
  // An ordinary origin is appended to the account name, while the "personal-mac" scope uses the
  // bare name, as the file-backed case below shows.
  KeyStoreItem tokenItem(const std::string& account = "directLanRelayAccessToken.origin-mac") const {
    return {"com.norrit.Kestrova.DirectLan", account, ""};
  }

  testing::TemporaryFolder home_;
  std::shared_ptr<InMemoryKeyStore> keyStore_ = std::make_shared<InMemoryKeyStore>();
};

TEST_F(RelayCredentialsStoreTest, AnOldTokenInTheDefaultsMovesIntoTheKeyStore) {
  defaults()->setString(Keys::legacyAccessToken, "  old-token \n");
  // The injected failure is used up by one write, so the first read fails to move the token and
  // the second succeeds.
  keyStore_->failNext(InMemoryKeyStore::Operation::write, -28);
  EXPECT_EQ(store().relayAccessToken(), "old-token");  // returned even when the move fails ...
  EXPECT_TRUE(defaults()->object(Keys::legacyAccessToken));  // ... and the copy stays
  EXPECT_FALSE(keyStore_->read(tokenItem()));

  // The copy in the defaults goes only once the key store holds the token; the other order would
  // lose the token on a failed write. The stored form is the trimmed one.
  EXPECT_EQ(store().relayAccessToken(), "old-token");
  EXPECT_FALSE(defaults()->object(Keys::legacyAccessToken));
  EXPECT_EQ(keyStore_->read(tokenItem()), bytesOf("old-token"));

  defaults()->setString(Keys::legacyAccessToken, "stale");
  EXPECT_EQ(store().relayAccessToken(), "old-token");  // the key store's wins and the stale copy goes
  EXPECT_FALSE(defaults()->object(Keys::legacyAccessToken));

  keyStore_->failNext(InMemoryKeyStore::Operation::read, -5);
  EXPECT_FALSE(store().relayAccessToken());  // a failed read is no token, never a throw
  defaults()->setString(Keys::legacyAccessToken, "   ");
  // With the key store entry gone, the blank copy is the sole candidate left, and blanks count as
  // no token.
  keyStore_->remove(tokenItem());
  EXPECT_FALSE(store().relayAccessToken());
}

TEST_F(RelayCredentialsStoreTest, ATokenOfTheUsersOwnHasNoLifetime) {
  store().save(credentials(), at(500));
  ASSERT_TRUE(store().hasMacIssuedCredentials());

  // The newline is trimmed before the comparison; otherwise entering the same token again would
  // discard the lifetime that came with it.
  store().setRelayAccessToken("tok-1\n");  // the same token: nothing changes
  EXPECT_TRUE(store().hasMacIssuedCredentials());

  keyStore_->failNext(InMemoryKeyStore::Operation::write, -13);
  // The key store is written first, so when that throws, the old token and its lifetime still
  // belong together.
  EXPECT_THROW(store().setRelayAccessToken("mine"), DirectLanPrivateKeyStoreError);
  EXPECT_TRUE(store().hasMacIssuedCredentials());  // a failure changes no default

  store().setRelayAccessToken(" mine ");
  EXPECT_EQ(store().relayAccessToken(), "mine");
  EXPECT_FALSE(store().tokenLifetime());
  // Without a lifetime there is nothing to measure against, so a time far past the earlier expiry
  // of 700 is neither expired nor due for a refresh.
  EXPECT_FALSE(store().isTokenExpired(at(1'000'000)));
  EXPECT_FALSE(store().needsRefresh(at(1'000'000)));

  // Setting blanks removes the key store entry instead of storing an empty token.
  store().setRelayAccessToken(" \t");
  EXPECT_FALSE(store().relayAccessToken());
  EXPECT_FALSE(keyStore_->read(tokenItem()));
}

TEST_F(RelayCredentialsStoreTest, SaveKeepsTheTokenInAPrivateKeyStoreFileAndTheRestInTheDefaults) {
  // A file-backed key store is used here because the permission bits can be checked only on a real
  // file.
  const auto files = std::make_shared<FileKeyStore>(home_ / "keys");
  const OriginScope legacy{"personal-mac", appGroup};
  const auto legacyStore = *DirectRelayCredentialsStore::forScope(legacy, files, folders());
  // Planted so that the save has an old copy to clear away.
  defaults(legacy)->setString(Keys::legacyAccessToken, "leftover");
  legacyStore.save(credentials("secret-token-value"), at(500));

  const auto file = files->fileFor(tokenItem("directLanRelayAccessToken"));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits that stat puts in the same field; 0600 leaves reading and
  // writing to the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::readFile(file), "secret-token-value");

  const auto stored = defaults(legacy)->dictionaryRepresentation();
  EXPECT_EQ(stored.at(std::string(Keys::relayBaseURL)), DefaultsValue::string("https://relay.example/base"));
  EXPECT_EQ(stored.at(std::string(Keys::tunnelID)), DefaultsValue::string("tunnel-1"));
  EXPECT_EQ(stored.at(std::string(Keys::targetDeviceID)), DefaultsValue::string("mac-1"));
  EXPECT_EQ(stored.at(std::string(Keys::protocolVersion)), DefaultsValue::integer(2));
  // The token carries no claims, so the issue time is the save time, 500.
  EXPECT_EQ(stored.at(std::string(Keys::tokenIssuedAt)), DefaultsValue::integer(500));
  EXPECT_EQ(stored.at(std::string(Keys::tokenExpiresAt)), DefaultsValue::integer(700));
  EXPECT_FALSE(stored.contains(std::string(Keys::legacyAccessToken)));
  // Searching the raw file text would find the token under whatever key it had been written.
  EXPECT_EQ(testing::readFile(defaults(legacy)->file()).find("secret-token-value"), std::string::npos);
  EXPECT_EQ(legacyStore.tokenExpiresAt(), at(700));

  // Another scope's credentials are apart from these, in the same suite and key store.
  EXPECT_FALSE(DirectRelayCredentialsStore::forScope({"origin-b", appGroup}, files, folders())->relayAccessToken());
}

TEST_F(RelayCredentialsStoreTest, TheIssueTimeKeptIsTheTokensClaimWhenItIsBelievable) {
  struct Case {
    std::string relayToken;
    std::int64_t kept;
  };
  // Each is saved at 500 with expiry 700. An iat of 100 precedes both and is kept; 900 and 600 are
  // later than the save, so 500 takes their place, as it does for a token without claims.
  const Case cases[] = {
      {token(R"({"iat":100})"), 100},
      {token(R"({"iat":900})"), 500},  // after the expiry: not believed
      {token(R"({"iat":600})"), 500},  // before the expiry but after now
      {"opaque-token", 500},
  };
  for (const auto& c : cases) {
    store().save(credentials(c.relayToken, 700), at(500));
    EXPECT_EQ(store().tokenLifetime(), std::make_pair(c.kept, std::int64_t{700})) << c.relayToken;
  }
  keyStore_->failNext(InMemoryKeyStore::Operation::write, -28);
  EXPECT_THROW(store().save(credentials("new", 999), at(600)), DirectLanPrivateKeyStoreError);
  // The rejected save asked for 999, so still reading 700 shows that the lifetime is written after
  // the token.
  EXPECT_EQ(store().tokenLifetime()->second, 700);  // nothing else written
}

TEST_F(RelayCredentialsStoreTest, ProtocolVersionAndLifetimeReads) {
  // Zero, a negative number and a missing entry are read as version 1, while 2 passes through
  // unchanged.
  const std::pair<std::optional<std::int64_t>, std::int64_t> versions[] = {{0, 1}, {std::nullopt, 1}, {-3, 1}, {2, 2}};
  for (const auto& [stored, read] : versions) {
    if (stored) {
      defaults()->setInteger(Keys::protocolVersion, *stored);
    } else {
      defaults()->removeObject(Keys::protocolVersion);
    }
    EXPECT_EQ(store().protocolVersion(), read);
  }
  defaults()->setInteger(Keys::tokenIssuedAt, 1000);
  defaults()->setString(Keys::tokenExpiresAt, "1007");
  EXPECT_FALSE(store().tokenLifetime());  // text is no number here
  defaults()->setInteger(Keys::tokenExpiresAt, 1007);
  // The lifetime of 7 seconds is halved to 3 in whole seconds, so a refresh is due at 1003. A time
  // of 1002.999 must not be rounded up to it.
  EXPECT_FALSE(store().needsRefresh(Date(std::chrono::microseconds(1'002'999'000))));
  EXPECT_TRUE(store().needsRefresh(at(1003)));
  EXPECT_FALSE(store().isTokenExpired(at(1006)));
  // The expiry second itself already counts as expired; 1006 is the last good one.
  EXPECT_TRUE(store().isTokenExpired(at(1007)));
}

TEST(DirectRelayCredentialRules, ValidateNamesTheFirstBadField) {
  struct Case {
    DirectRelayCredentials credentials;
    std::optional<std::string> reason;
  };
  const auto with = [](auto change) {
    auto value = credentials();
    change(value);
    return value;
  };
  // Schemes match in any letter case, and plain http passes for the loopback hosts only. The last
  // case has two bad fields and expects the tunnel to be named, which pins the order of the
  // checks.
  const Case cases[] = {
      {credentials(), std::nullopt},
      {with([](auto& c) { c.relayBaseURL = "HTTPS://relay.example"; }), std::nullopt},
      {with([](auto& c) { c.relayBaseURL = "ftp://relay.example"; }), "relayBaseURL"},
      {with([](auto& c) { c.relayBaseURL = "https:///path"; }), "relayBaseURL"},
      {with([](auto& c) { c.relayBaseURL = "not a url"; }), "relayBaseURL"},
      {with([](auto& c) { c.relayBaseURL = "http://relay.example"; }), "relayBaseURL"},  // the token would go in clear
      {with([](auto& c) { c.relayBaseURL = "http://127.0.0.1:8080"; }), std::nullopt},
      {with([](auto& c) { c.relayBaseURL = "http://localhost:8080"; }), std::nullopt},
      {with([](auto& c) { c.tunnelID = "   "; }), "tunnelID"},
      {with([](auto& c) { c.targetDeviceID = "\n"; }), "targetDeviceID"},
      {with([](auto& c) { c.relayToken = ""; }), "relayToken"},
      {with([](auto& c) { c.protocolVersion = 0; }), "protocolVersion 0"},
      {with([](auto& c) { c.protocolVersion = 3; }), "protocolVersion 3"},
      {with([](auto& c) { c.expiresAt = 500; }), "expired"},
      {with([](auto& c) { c.tunnelID = " "; c.protocolVersion = 9; }), "tunnelID"},
  };
  for (const auto& c : cases) {
    try {
      // At 500.9 seconds the usual expiry of 700 is still ahead, while the case with expiry 500 is
      // past.
      DirectRelayCredentialRules::validate(c.credentials, Date(std::chrono::microseconds(500'900'000)));
      EXPECT_FALSE(c.reason) << c.credentials.relayBaseURL;
    } catch (const DirectRelayCredentialsError& error) {
      // The "-" makes an unexpected refusal of a valid case show up as a mismatch, where reading
      // the empty optional would not.
      EXPECT_EQ(error, DirectRelayCredentialsError::invalidCredentials(c.reason.value_or("-"))) << error.what();
      EXPECT_EQ(std::string(error.what()), "The computer returned invalid Relay credentials: " + c.reason.value_or("-"));
    }
  }
}

TEST(DirectRelayCredentialRules, TokenIssueTimeAndTheHalfLifeRule) {
  // The time is taken only from a numeric iat in a JSON object under the "v1" prefix. An exp
  // earlier than iat does not matter here, since believability is judged when saving.
  const std::pair<std::string, std::optional<std::int64_t>> claims[] = {
      {token(R"({"iat":100,"exp":5})"), 100},
      {"." + token(R"({"iat":100})") + ".", 100},  // empty pieces at the ends add nothing
      {token(R"({"iat":"100"})"), std::nullopt},
      {token(R"([100])"), std::nullopt},
      {token("not json"), std::nullopt},
      {"v2." + token(R"({"iat":1})").substr(3), std::nullopt},
      {"v1..sig", std::nullopt},
      {"v1.!!!.sig", std::nullopt},
      {"opaque", std::nullopt},
  };
  for (const auto& [relayToken, issuedAt] : claims) {
    EXPECT_EQ(DirectRelayCredentialRules::tokenIssuedAt(relayToken), issuedAt) << relayToken;
  }

  using Rules = DirectRelayCredentialRules;
  // An expiry at or before the issue time leaves no lifetime to halve, so a refresh is due even at
  // 0, long before the issue.
  EXPECT_TRUE(Rules::needsRefresh(1000, 1000, at(0)));
  EXPECT_TRUE(Rules::needsRefresh(1001, 1000, at(0)));
  EXPECT_FALSE(Rules::needsRefresh(1000, 1007, Date(std::chrono::microseconds(1'002'999'000))));
  EXPECT_TRUE(Rules::needsRefresh(1000, 1007, at(1003)));
  // Seven days are 604800 seconds, so the refresh falls due at 302400 after the issue and not one
  // second sooner.
  EXPECT_FALSE(Rules::needsRefresh(1000, 1000 + 604800, at(1000 + 302399)));
  EXPECT_TRUE(Rules::needsRefresh(1000, 1000 + 604800, at(1000 + 302400)));
  // The span between these is 2^64 - 1, too large for a signed value. Its half, 2^63 - 1, added to
  // the lowest gives -1.
  const auto lowest = std::numeric_limits<std::int64_t>::min();
  const auto highest = std::numeric_limits<std::int64_t>::max();
  // A lifetime beyond the signed range: the midpoint is -1, due at 0 and never an overflow.
  EXPECT_TRUE(Rules::needsRefresh(lowest, highest, at(0)));
  EXPECT_FALSE(Rules::needsRefresh(lowest, highest, at(-2)));
}

}  // namespace direct_relay_credentials_store_test
}  // namespace kestrova
