#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "PairedTestSupport.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectDeviceRegistryError.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace {

using namespace paired_test;
using Error = DirectDeviceRegistryError;

Bytes freshKey() { return P256PrivateKey::generate().publicKey().rawRepresentation(); }
Date at(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

DirectDeviceRecord phoneRecord(const std::string& deviceID, Date pairedAt = at(1'700'000'000)) {
  return DirectDeviceRecord::make(deviceID, "Phone " + deviceID, PlatformKind::iPhone, freshKey(), std::nullopt,
                                  std::nullopt, std::nullopt, pairedAt);
}

TEST(DirectDeviceRegistry, RewritesAnyLayoutInItsOwnFormatByteForByte) {
  TemporaryFolder folder;
  const auto file = folder / "paired-devices.json";
  // Unsorted devices, compact layout, bare slashes, an unknown platform name, empty session and Mac IDs.
  writeFile(file, fixture("paired-devices-unsorted.json"));
  const DirectDeviceRegistry registry = DirectDeviceRegistry::load(file);
  ASSERT_EQ(registry.devices().size(), 2u);
  EXPECT_EQ(registry.devices()[0].deviceID.rawValue(), "A1B2-phone");
  EXPECT_EQ(registry.devices()[1].platform, PlatformKind::unknown);
  EXPECT_FALSE(registry.devices()[1].transportSessionID);
  EXPECT_FALSE(registry.devices()[1].macDeviceID);

  registry.save();
  EXPECT_EQ(readFile(file), fixture("paired-devices.json"));
  EXPECT_EQ(permissionsOf(file), 0600);
  EXPECT_EQ(DirectDeviceRegistry::load(file), registry);

  // The saved form reads back to the same registry and is written again unchanged.
  ::chmod(file.c_str(), 0644);
  DirectDeviceRegistry::load(file).save();
  EXPECT_EQ(readFile(file), fixture("paired-devices.json"));
  EXPECT_EQ(permissionsOf(file), 0600);
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename(), "paired-devices.json") << "left behind";
  }
}

TEST(DirectDeviceRegistry, AMissingFileIsAnEmptyRegistry) {
  TemporaryFolder folder;
  const auto file = folder / "state" / "paired-devices.json";
  const DirectDeviceRegistry registry = DirectDeviceRegistry::load(file);
  EXPECT_TRUE(registry.devices().empty());
  EXPECT_EQ(registry.authorize("phone-1"), DirectDeviceAuthorization::unknown);
  registry.save();
  EXPECT_EQ(readFile(file), "{\n  \"devices\" : [],\n  \"schemaVersion\" : 1\n}");
}

TEST(DirectDeviceRegistry, RefusesFilesItCannotTrust) {
  const std::string key = Base64::encode(freshKey());
  auto document = [](const std::string& version, const std::string& records) {
    return "{\"schemaVersion\":" + version + ",\"devices\":[" + records + "]}";
  };
  auto record = [&](const std::string& id, const std::string& extra = ",\"lastSeenAt\":\"2025-03-01T09:30:00Z\"") {
    return "{\"deviceID\":\"" + id + "\",\"displayName\":\"x\",\"publicKey\":\"" + key +
           "\",\"pairedAt\":\"2025-03-01T09:30:00Z\"" + extra + "}";
  };
  struct Case {
    const char* label;
    std::string contents;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"schema version 2, devices not even read", document("2", "17"), Error::unsupportedSchemaVersion(2)},
      {"the same ID twice", document("1", record("p1") + "," + record("p1")), Error::duplicateDeviceID(DeviceID("p1"))},
      {"canonically equivalent IDs", document("1", record("caf\\u00e9") + "," + record("cafe\\u0301")),
       Error::duplicateDeviceID(DeviceID("cafe\xcc\x81"))},
      {"32 random bytes as key",
       document("1", "{\"deviceID\":\"p1\",\"displayName\":\"x\",\"publicKey\":\"" + Base64::encode(Bytes(32, 7)) +
                         "\",\"pairedAt\":\"2025-03-01T09:30:00Z\",\"lastSeenAt\":\"2025-03-01T09:30:00Z\"}"),
       Error::invalidPublicKey()},
      {"bad agreement key", document("1", record("p1", ",\"lastSeenAt\":\"2025-03-01T09:30:00Z\",\"agreementPublicKey\":\"AAAA\"")),
       Error::invalidAgreementPublicKey()},
      {"blank ID", document("1", record(" \\t")), Error::invalidDeviceID()},
      {"no lastSeenAt", document("1", record("p1", "")), Error::decodingFailed()},
      {"a date with fractions", document("1", record("p1", ",\"lastSeenAt\":\"2025-03-01T09:30:00.5Z\"")),
       Error::decodingFailed()},
      {"key not base64", document("1", "{\"deviceID\":\"p1\",\"displayName\":\"x\",\"publicKey\":\"***\"}"),
       Error::decodingFailed()},
      {"no schema version", "{\"devices\":[]}", Error::decodingFailed()},
      {"not JSON", "{\"devices\":", Error::decodingFailed()},
  };
  TemporaryFolder folder;
  const auto file = folder / "paired-devices.json";
  for (const auto& testCase : cases) {
    writeFile(file, testCase.contents);
    expectError(testCase.expected, [&] { DirectDeviceRegistry::load(file); }, testCase.label);
  }
  EXPECT_STREQ(Error::unsupportedSchemaVersion(2).what(), "Unsupported direct device registry schema version 2.");
  EXPECT_STREQ(Error::duplicateDeviceID(DeviceID("p1")).what(), "Direct device registry contains duplicate device ID p1.");

  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(folder / "folder.json");
  try {
    DirectDeviceRegistry::load(folder / "folder.json");
    ADD_FAILURE() << "a folder loaded";
  } catch (const Error& error) {
    EXPECT_EQ(error.errorCase(), Error::Case::readFailed);
    EXPECT_TRUE(std::string(error.what()).starts_with("Direct device registry read failed: ")) << error.what();
  }
}

TEST(DirectDeviceRegistry, AFailedSaveLeavesTheOldFile) {
  TemporaryFolder folder;
  const auto file = folder / "paired-devices.json";
  DirectDeviceRegistry registry(file, {phoneRecord("p1")});
  registry.save();
  const std::string saved = readFile(file);

  DirectDeviceRegistry duplicates(file, {phoneRecord("p2"), phoneRecord("p2")});
  expectError(Error::duplicateDeviceID(DeviceID("p2")), [&] { duplicates.save(); });
  EXPECT_EQ(readFile(file), saved);

  // The state folder's place is taken by a file: the folder cannot be made.
  writeFile(folder / "blocker", "");
  try {
    registry.save(folder / "blocker" / "paired-devices.json");
    ADD_FAILURE() << "saved below a file";
  } catch (const Error& error) {
    EXPECT_EQ(error.errorCase(), Error::Case::writeFailed) << error.what();
  }
}

TEST(DirectDeviceRegistry, PairsRevokesAndAuthorizesAsALifecycle) {
  DirectDeviceRegistry registry("unused.json");
  registry.pair(phoneRecord("zeta", at(100)));
  registry.pair(phoneRecord("alpha", at(100)));
  EXPECT_EQ(registry.devices().front().deviceID.rawValue(), "alpha");  // sorted, whatever the order of pairing
  EXPECT_EQ(registry.authorize("alpha"), DirectDeviceAuthorization::allowed);

  EXPECT_EQ(registry.revoke("alpha", at(200))->revokedAt, at(200));
  EXPECT_EQ(registry.revoke(DeviceID("alpha"), at(300))->revokedAt, at(200));  // the first revocation stays
  EXPECT_EQ(registry.authorize(DeviceID("alpha")), DirectDeviceAuthorization::revoked);
  EXPECT_FALSE(registry.revoke("nobody", at(300)));
  expectError(Error::invalidDeviceID(), [&] { registry.revoke(" \n", at(300)); });

  // Pairing again takes the new keys, name and last-seen time, keeps the first pairing time and lifts the revocation.
  const Bytes newKey = freshKey();
  const auto repaired = registry.pair("alpha", "New name", PlatformKind::iPad, newKey, at(400), at(450));
  EXPECT_EQ(repaired.pairedAt, at(100));
  EXPECT_EQ(repaired.lastSeenAt, at(450));
  EXPECT_EQ(repaired.publicKey, newKey);
  EXPECT_EQ(repaired.displayName, "New name");
  EXPECT_FALSE(repaired.revokedAt);
  EXPECT_EQ(registry.authorize("alpha"), DirectDeviceAuthorization::allowed);

  // IDs are kept untrimmed and looked up exactly; canonically equivalent spellings are one ID.
  registry.pair(phoneRecord("trailing "));
  EXPECT_FALSE(registry.record("trailing"));
  EXPECT_TRUE(registry.record("trailing "));
  registry.pair(phoneRecord("caf\xc3\xa9"));
  EXPECT_TRUE(registry.record(DeviceID("cafe\xcc\x81")));
  EXPECT_EQ(registry.authorize("   "), DirectDeviceAuthorization::unknown);
  EXPECT_FALSE(registry.record("  "));

  // Records whose keys are not keys are refused and change nothing.
  const auto before = registry.devices();
  auto broken = phoneRecord("beta");
  broken.publicKey = Bytes(64, 0);
  expectError(Error::invalidPublicKey(), [&] { registry.pair(broken); });
  broken = phoneRecord("beta");
  broken.agreementPublicKey = Bytes(65, 4);
  expectError(Error::invalidAgreementPublicKey(), [&] { registry.pair(broken); });
  expectError(Error::invalidDeviceID(), [&] { registry.pair("", "x", PlatformKind::mac, freshKey(), at(1)); });
  EXPECT_EQ(registry.devices(), before);

  // The agreement key is the one answers are sealed to, when there is one.
  auto withAgreement = phoneRecord("gamma");
  EXPECT_EQ(withAgreement.responseEncryptionPublicKey(), withAgreement.publicKey);
  withAgreement.agreementPublicKey = freshKey();
  EXPECT_EQ(withAgreement.responseEncryptionPublicKey(), *withAgreement.agreementPublicKey);
}

TEST(DirectDeviceRegistry, ConcurrentPairingAndRevocationBothLand) {
  TemporaryFolder folder;
  const auto file = folder / "paired-devices.json";
  DirectDeviceRegistry::update(file, [](DirectDeviceRegistry& registry) { registry.pair(phoneRecord("victim")); });

  constexpr int rounds = 25;
  std::thread pairing([&] {
    for (int index = 0; index < rounds; ++index) {
      DirectDeviceRegistry::update(file, [&](DirectDeviceRegistry& registry) {
        registry.pair(phoneRecord("paired-" + std::to_string(index)));
      });
    }
  });
  std::thread revoking([&] {
    for (int index = 0; index < rounds; ++index) {
      DirectDeviceRegistry::update(file, [&](DirectDeviceRegistry& registry) {
        if (index == rounds / 2) registry.revoke("victim", at(1'700'000'500));
        registry.pair(phoneRecord("other-" + std::to_string(index)));
      });
    }
  });
  pairing.join();
  revoking.join();

  const DirectDeviceRegistry result = DirectDeviceRegistry::load(file);
  EXPECT_EQ(result.devices().size(), 1u + 2 * rounds);
  EXPECT_EQ(result.authorize("victim"), DirectDeviceAuthorization::revoked);
  EXPECT_EQ(permissionsOf(file.string() + ".lock"), 0600);

  // A change that throws saves nothing.
  EXPECT_THROW(DirectDeviceRegistry::update(file,
                                            [](DirectDeviceRegistry& registry) {
                                              registry.pair(phoneRecord("late"));
                                              throw std::runtime_error("cancelled");
                                            }),
               std::runtime_error);
  EXPECT_FALSE(DirectDeviceRegistry::load(file).record("late"));
}

}  // namespace
}  // namespace kestrova
