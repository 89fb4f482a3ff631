/*
 * Exercises the registry of paired phones through real files in temporary folders: reading and
 * rewriting the JSON, pairing, revoking, authorizing, and what happens to a file that cannot be
 * used. Most checks put exact bytes on disk, call load(), save() or update(), and then compare the
 * bytes, the file mode or the error that comes back. A load throws on damaged contents, while a
 * save or an update moves them aside and writes a new list. The last group of tests shares a
 * fixture that catches the damage log, which is one hook for the whole process, so it must be set
 * before a test and cleared after it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "PairedTestSupport.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectDeviceRegistryError.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Base64.h"

namespace kestrova {
namespace direct_device_registry_test {

using namespace paired_test;
using Error = DirectDeviceRegistryError;

// Generates a new key pair on each call and keeps just the public half, so two calls give
// different keys. A test that compares keys or records has to hold on to the first result.
Bytes freshKey() { return P256PrivateKey::generate().publicKey().rawRepresentation(); }
Date at(std::int64_t seconds) { return dates::fromWholeSeconds(seconds); }

// Builds a record with the optional fields left out. The key is fresh each time, so two records
// made with the same ID still differ in their public key. The time is a whole number of seconds
// because the registry file refuses dates with fractions.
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
  // ASSERT rather than EXPECT, because the lines below index into the list and would read past its
  // end if records were lost.
  ASSERT_EQ(registry.devices().size(), 2u);
  EXPECT_EQ(registry.devices()[0].deviceID.rawValue(), "A1B2-phone");
  EXPECT_EQ(registry.devices()[1].platform, PlatformKind::unknown);
  EXPECT_FALSE(registry.devices()[1].transportSessionID);
  EXPECT_FALSE(registry.devices()[1].macDeviceID);

  registry.save();
  // The fixture pair fixes the output format: the unsorted input must come out as exactly these
  // bytes, so a change to key order, spacing or escaping in the writer fails here.
  EXPECT_EQ(readFile(file), fixture("paired-devices.json"));
  EXPECT_EQ(permissionsOf(file), 0600);
  EXPECT_EQ(DirectDeviceRegistry::load(file), registry);

  // The saved form reads back to the same registry and is written again unchanged.
  ::chmod(file.c_str(), 0644);
  // The mode was loosened to 0644 just before, so this save has to set 0600 itself instead of
  // carrying over the mode of the file it replaces.
  DirectDeviceRegistry::load(file).save();
  EXPECT_EQ(readFile(file), fixture("paired-devices.json"));
  EXPECT_EQ(permissionsOf(file), 0600);
  // Any other entry would be a leftover of the two saves, such as a temporary file or a copy moved
  // aside. A plain save leaves no lock file either; that one belongs to update().
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename(), "paired-devices.json") << "left behind";
  }
}

TEST(DirectDeviceRegistry, AMissingFileIsAnEmptyRegistry) {
  TemporaryFolder folder;
  // The "state" folder does not exist yet: load() must take that as an empty registry, and save()
  // must create the folder before it can write.
  const auto file = folder / "state" / "paired-devices.json";
  const DirectDeviceRegistry registry = DirectDeviceRegistry::load(file);
  EXPECT_TRUE(registry.devices().empty());
  EXPECT_EQ(registry.authorize("phone-1"), DirectDeviceAuthorization::unknown);
  registry.save();
  // Even an empty registry is written as a full document with its schema version, keys in sorted
  // order and no line break at the end.
  EXPECT_EQ(readFile(file), "{\n  \"devices\" : [],\n  \"schemaVersion\" : 1\n}");
}

TEST(DirectDeviceRegistry, RefusesFilesItCannotTrust) {
  const std::string key = Base64::encode(freshKey());
  // The version and the records are pasted in as raw text, so a case can hold values that a real
  // encoder would not write, such as the bare 17 in place of a record.
  auto document = [](const std::string& version, const std::string& records) {
    return "{\"schemaVersion\":" + version + ",\"devices\":[" + records + "]}";
  };
  // `extra` follows the last fixed field and so must start with its own comma. Passing an empty
  // text drops lastSeenAt, which is how the case without that field is made.
  auto record = [&](const std::string& id, const std::string& extra = ",\"lastSeenAt\":\"2025-03-01T09:30:00Z\"") {
    return "{\"deviceID\":\"" + id + "\",\"displayName\":\"x\",\"publicKey\":\"" + key +
           "\",\"pairedAt\":\"2025-03-01T09:30:00Z\"" + extra + "}";
  };
  struct Case {
    const char* label;
    std::string contents;
    Error expected;
  };
  // The expected error shows how far loading gets. With version 2 the devices are a bare 17, yet
  // the version is what is reported, so it is checked before the records are decoded. "AAAA" is
  // valid base64 for three bytes, so it passes decoding and is refused as a key, while "***"
  // already fails as decoding. The two spellings of the accented ID, one code point against "e"
  // plus a combining accent, count as the same device.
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
    // Each case overwrites the same path, so the loop also depends on load() reading the file
    // again instead of answering from the previous case.
    expectError(testCase.expected, [&] { DirectDeviceRegistry::load(file); }, testCase.label);
  }
  EXPECT_STREQ(Error::unsupportedSchemaVersion(2).what(), "Unsupported direct device registry schema version 2.");
  EXPECT_STREQ(Error::duplicateDeviceID(DeviceID("p1")).what(), "Direct device registry contains duplicate device ID p1.");

  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(folder / "folder.json");
  // Caught by hand instead of through expectError, since just the error case and the start of the
  // message are fixed here; the rest of the text is left open.
  try {
    DirectDeviceRegistry::load(folder / "folder.json");
    ADD_FAILURE() << "a folder loaded";
  } catch (const Error& error) {
    EXPECT_EQ(error.errorCase(), Error::Case::readFailed);
    EXPECT_TRUE(std::string(error.what()).starts_with("Direct device registry read failed: ")) << error.what();
  }
}

TEST(DirectDeviceRegistry, EveryLoadSeesTheFileAsItIsNow) {
  TemporaryFolder folder;
  const auto file = folder / "paired-devices.json";
  DirectDeviceRegistry paired(file, {phoneRecord("p1", at(100))});
  paired.save();
  const std::string pairedBytes = readFile(file);
  EXPECT_EQ(DirectDeviceRegistry::load(file).authorize("p1"), DirectDeviceAuthorization::allowed);

  // A revocation, a damaged file and the first bytes again each count at the next load.
  DirectDeviceRegistry revoked = paired;
  // `revoked` is a copy, so `paired` keeps the state before the revocation and can be compared
  // with the file once the first bytes are put back.
  revoked.revoke("p1", at(200));
  revoked.save();
  EXPECT_EQ(DirectDeviceRegistry::load(file).authorize("p1"), DirectDeviceAuthorization::revoked);
  // Dropping the last byte removes the closing brace, which leaves the JSON unfinished although
  // each record in it is still whole.
  writeFile(file, pairedBytes.substr(0, pairedBytes.size() - 1));
  expectError(Error::decodingFailed(), [&] { DirectDeviceRegistry::load(file); });
  writeFile(file, pairedBytes);
  // Contents that were loaded once before must work again after a failure in between: neither the
  // revocation nor the decoding error may stick to the path.
  EXPECT_EQ(DirectDeviceRegistry::load(file), paired);
  EXPECT_EQ(DirectDeviceRegistry::load(file).authorize("p1"), DirectDeviceAuthorization::allowed);

  // The same bytes in another file are that file's registry.
  const auto other = folder / "other.json";
  writeFile(other, pairedBytes);
  // The registry has to carry the path it was loaded from, even if the same bytes were read from
  // another file earlier; otherwise a later save() would write to the wrong file.
  EXPECT_EQ(DirectDeviceRegistry::load(other).fileURL(), other);
  std::filesystem::remove(file);
  EXPECT_TRUE(DirectDeviceRegistry::load(file).devices().empty());
}

TEST(DirectDeviceRegistry, AFailedSaveLeavesTheOldFile) {
  TemporaryFolder folder;
  const auto file = folder / "paired-devices.json";
  DirectDeviceRegistry registry(file, {phoneRecord("p1")});
  registry.save();
  const std::string saved = readFile(file);

  // The constructor takes the duplicates without complaint; it is save() that checks the list, and
  // it must do so before it touches the file, as the comparison below shows.
  DirectDeviceRegistry duplicates(file, {phoneRecord("p2"), phoneRecord("p2")});
  expectError(Error::duplicateDeviceID(DeviceID("p2")), [&] { duplicates.save(); });
  EXPECT_EQ(readFile(file), saved);

  // The state folder's place is taken by a file: the folder cannot be made.
  writeFile(folder / "blocker", "");
  try {
    // save() also accepts a path other than the registry's own. Here its parent is a regular file,
    // so the failure must surface as writeFailed and not as an exception of another type.
    registry.save(folder / "blocker" / "paired-devices.json");
    ADD_FAILURE() << "saved below a file";
  } catch (const Error& error) {
    EXPECT_EQ(error.errorCase(), Error::Case::writeFailed) << error.what();
  }
}

TEST(DirectDeviceRegistry, PairsRevokesAndAuthorizesAsALifecycle) {
  // The path is a mere placeholder: this test never saves or loads, and everything happens in
  // memory.
  DirectDeviceRegistry registry("unused.json");
  registry.pair(phoneRecord("zeta", at(100)));
  registry.pair(phoneRecord("alpha", at(100)));
  EXPECT_EQ(registry.devices().front().deviceID.rawValue(), "alpha");  // sorted, whatever the order of pairing
  EXPECT_EQ(registry.authorize("alpha"), DirectDeviceAuthorization::allowed);

  // revoke() answers the record as it now stands. The second call asks for 300 but gets 200 back,
  // so repeating a revocation cannot move its time.
  EXPECT_EQ(registry.revoke("alpha", at(200))->revokedAt, at(200));
  EXPECT_EQ(registry.revoke(DeviceID("alpha"), at(300))->revokedAt, at(200));  // the first revocation stays
  EXPECT_EQ(registry.authorize(DeviceID("alpha")), DirectDeviceAuthorization::revoked);
  // An ID that is well formed but not paired gives an empty answer, whereas a blank one is an
  // error, as the next line shows.
  EXPECT_FALSE(registry.revoke("nobody", at(300)));
  expectError(Error::invalidDeviceID(), [&] { registry.revoke(" \n", at(300)); });

  // Pairing again takes the new keys, name and last-seen time, keeps the first pairing time and lifts the revocation.
  const Bytes newKey = freshKey();
  // The call passes 400 as pairing time and 450 as last-seen time. The stored record keeps 100
  // from the first pairing and takes 450, so the pairing time given here matters just for a device
  // that is not in the list yet.
  const auto repaired = registry.pair("alpha", "New name", PlatformKind::iPad, newKey, at(400), at(450));
  EXPECT_EQ(repaired.pairedAt, at(100));
  EXPECT_EQ(repaired.lastSeenAt, at(450));
  EXPECT_EQ(repaired.publicKey, newKey);
  EXPECT_EQ(repaired.displayName, "New name");
  EXPECT_FALSE(repaired.revokedAt);
  EXPECT_EQ(registry.authorize("alpha"), DirectDeviceAuthorization::allowed);

  // IDs are kept untrimmed and looked up exactly; canonically equivalent spellings are one ID.
  registry.pair(phoneRecord("trailing "));
  // The trailing space is part of the ID: the lookup without it finds nothing, and the exact one
  // succeeds.
  EXPECT_FALSE(registry.record("trailing"));
  EXPECT_TRUE(registry.record("trailing "));
  // Stored with the accented letter as one code point and looked up as "e" plus a combining
  // accent, so the comparison must go by canonical equivalence and not by bytes.
  registry.pair(phoneRecord("caf\xc3\xa9"));
  EXPECT_TRUE(registry.record(DeviceID("cafe\xcc\x81")));
  // Questions about a blank ID are answered with unknown or nothing and do not throw; pair() and
  // revoke(), which change the list, refuse a blank ID with an error.
  EXPECT_EQ(registry.authorize("   "), DirectDeviceAuthorization::unknown);
  EXPECT_FALSE(registry.record("  "));

  // Records whose keys are not keys are refused and change nothing.
  const auto before = registry.devices();
  auto broken = phoneRecord("beta");
  broken.publicKey = Bytes(64, 0);
  expectError(Error::invalidPublicKey(), [&] { registry.pair(broken); });
  // Starts again from a valid record, so that the agreement key is the one thing wrong with it and
  // the error cannot come from the public key replaced above.
  broken = phoneRecord("beta");
  broken.agreementPublicKey = Bytes(65, 4);
  expectError(Error::invalidAgreementPublicKey(), [&] { registry.pair(broken); });
  expectError(Error::invalidDeviceID(), [&] { registry.pair("", "x", PlatformKind::mac, freshKey(), at(1)); });
  // Compares the whole list, so a refused pairing that had already added or altered a record
  // before throwing would show up.
  EXPECT_EQ(registry.devices(), before);

  // The agreement key is the one answers are sealed to, when there is one.
  auto withAgreement = phoneRecord("gamma");
  // Without an agreement key the answers fall back to the device's own public key; setting the
  // optional field below switches the choice.
  EXPECT_EQ(withAgreement.responseEncryptionPublicKey(), withAgreement.publicKey);
  withAgreement.agreementPublicKey = freshKey();
  EXPECT_EQ(withAgreement.responseEncryptionPublicKey(), *withAgreement.agreementPublicKey);
}

// Both threads read, change and write the same file. If update() did not hold its lock from the
// load to the save, one thread would write back a list that lacks the other's latest record.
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
        // With 25 rounds this is index 12, so the revocation falls in the middle of the run, with
        // pairings still to come that could undo it by saving an older list.
        if (index == rounds / 2) registry.revoke("victim", at(1'700'000'500));
        registry.pair(phoneRecord("other-" + std::to_string(index)));
      });
    }
  });
  // Both threads must be joined before the file is read, and also before the thread objects go out
  // of scope, since destroying a joinable std::thread ends the process.
  pairing.join();
  revoking.join();

  const DirectDeviceRegistry result = DirectDeviceRegistry::load(file);
  // One victim plus 25 records from each thread gives 51. A smaller number means that an update
  // was lost.
  EXPECT_EQ(result.devices().size(), 1u + 2 * rounds);
  EXPECT_EQ(result.authorize("victim"), DirectDeviceAuthorization::revoked);
  // The lock file stays next to the registry after update() returns, and it has the same private
  // mode as the registry.
  EXPECT_EQ(permissionsOf(file.string() + ".lock"), 0600);

  // A change that throws saves nothing.
  EXPECT_THROW(DirectDeviceRegistry::update(file,
                                            [](DirectDeviceRegistry& registry) {
                                              // The record is added to the registry in memory
                                              // first, so the check below proves that the
                                              // exception skips the save and not merely the
                                              // pairing.
                                              registry.pair(phoneRecord("late"));
                                              throw std::runtime_error("cancelled");
                                            }),
               std::runtime_error);
  EXPECT_FALSE(DirectDeviceRegistry::load(file).record("late"));
}

// Contents a crash, a full disk or a stray editor can leave behind.
struct DamagedContents {
  const char* label;
  std::string contents;
  const char* reason;  // part of what the log line says is wrong
};

std::vector<DamagedContents> damagedContents() {
  // One key serves both records of the duplicate case, which are then identical and valid in
  // themselves, leaving the repeated ID as their fault.
  const std::string key = Base64::encode(freshKey());
  // The binary case passes its length, 18, because it contains zero bytes: built from the bare
  // literal, the string would end after the first 8 bytes.
  return {
      {"empty file", "", "it is empty"},
      {"only white space", " \n\t\n", "it is empty"},
      {"truncated JSON", "{\n  \"devices\" : [\n    {\n      \"deviceID\" : \"p1\",\n      \"displ", ""},
      {"devices not an array", "{\"schemaVersion\":1,\"devices\":{\"p1\":true}}", "devices"},
      {"schema version a text", "{\"schemaVersion\":\"1\",\"devices\":[]}", "schemaVersion"},
      {"binary junk", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18), ""},
      {"a record with a bad key",
       "{\"schemaVersion\":1,\"devices\":[{\"deviceID\":\"p1\",\"displayName\":\"x\",\"publicKey\":\"" +
           Base64::encode(Bytes(64, 0)) + "\",\"pairedAt\":\"2025-03-01T09:30:00Z\",\"lastSeenAt\":\"2025-03-01T09:30:00Z\"}]}",
       "public key"},
      {"the same ID twice",
       "{\"schemaVersion\":1,\"devices\":[{\"deviceID\":\"p1\",\"displayName\":\"x\",\"publicKey\":\"" +
           key + "\",\"pairedAt\":\"2025-03-01T09:30:00Z\",\"lastSeenAt\":\"2025-03-01T09:30:00Z\"},{\"deviceID\":\"p1\",\"displayName\":\"x\",\"publicKey\":\"" +
           key + "\",\"pairedAt\":\"2025-03-01T09:30:00Z\",\"lastSeenAt\":\"2025-03-01T09:30:00Z\"}]}",
       "duplicate device ID p1"},
  };
}

// The damage log is process-wide: each test catches its lines and leaves none behind.
class DirectDeviceRegistryDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures the fixture, so it must not outlive it. The lock lets a message arrive
    // from any thread while the test takes the lines.
    DirectDeviceRegistry::setDamageLog([this](std::string_view message) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.emplace_back(message);
    });
  }
  // An empty function removes the callback before the members it uses are destroyed; without this
  // a later test that meets a damaged file would call into a dead fixture.
  void TearDown() override { DirectDeviceRegistry::setDamageLog({}); }

  std::vector<std::string> takeLines() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Hands over the lines and leaves the list empty, so each call answers just what was logged
    // since the one before. Calling it twice in a row for the same check would lose the lines.
    return std::exchange(lines_, {});
  }

  // Finds the copies by name next to the original. They are sorted because directory iteration has
  // no fixed order.
  std::vector<std::filesystem::path> movedAside(const std::filesystem::path& file) const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  TemporaryFolder folder_;
  // Guards lines_, which the log callback fills and takeLines() empties.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(DirectDeviceRegistryDamage, ADamagedFileIsReportedOncePerState) {
  for (const auto& damaged : damagedContents()) {
    // Each kind of damage gets its own path, so the count of one line below is for three loads of
    // one unchanged file.
    const auto file = folder_ / (std::string(damaged.label) + ".json");
    writeFile(file, damaged.contents);
    for (int request = 0; request < 3; ++request) {
      EXPECT_THROW(DirectDeviceRegistry::load(file), DirectDeviceRegistryError) << damaged.label;
    }
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 1u) << damaged.label;
    EXPECT_NE(lines[0].find("paired devices file " + file.string() + " cannot be used: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(damaged.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("every phone is refused"), std::string::npos) << lines[0];
  }

  // Damaged again in another way is a new state, told again; a sound file is told nothing.
  const auto file = folder_ / "paired-devices.json";
  writeFile(file, "{");
  EXPECT_THROW(DirectDeviceRegistry::load(file), DirectDeviceRegistryError);
  writeFile(file, "[]  ");
  EXPECT_THROW(DirectDeviceRegistry::load(file), DirectDeviceRegistryError);
  // "{" and "[]  " are two different damaged states of the same path, so each is told once even
  // though no sound version came between them.
  EXPECT_EQ(takeLines().size(), 2u);
  // This registry is built from the path without loading, so it is empty and knows nothing of the
  // damage; save() itself has to look at what it is about to replace.
  DirectDeviceRegistry(file).save();  // moves the damaged file aside, which is told
  EXPECT_EQ(takeLines().size(), 1u);
  DirectDeviceRegistry::load(file);
  DirectDeviceRegistry::load(folder_ / "missing.json");
  EXPECT_TRUE(takeLines().empty());
}

TEST_F(DirectDeviceRegistryDamage, PairingMovesADamagedFileAsideAndStartsANewList) {
  // "paired-devices.json.damaged-" then a time such as "20260105T080910Z".
  const auto isAsideName = [](const std::string& name) {
    const std::string prefix = "paired-devices.json.damaged-";
    // The stamp has 16 characters: eight digits, "T", six digits, "Z". The length is checked
    // first, so the fixed indexes 8 and 15 below are within range.
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) return false;
    const std::string stamp = name.substr(prefix.size());
    for (std::size_t index = 0; index < stamp.size(); ++index) {
      const bool digitPlace = index != 8 && index != 15;
      // Fails when a digit stands at 8 or 15 or something else stands at any other place. The cast
      // is needed because isdigit is undefined for negative char values.
      if (digitPlace != (std::isdigit(static_cast<unsigned char>(stamp[index])) != 0)) return false;
    }
    return stamp[8] == 'T' && stamp[15] == 'Z';
  };
  for (const auto& damaged : damagedContents()) {
    // A folder of its own for each case, so that exactly one moved copy can be expected.
    TemporaryFolder folder;
    const auto file = folder / "paired-devices.json";
    writeFile(file, damaged.contents);
    // The same contents make load() throw, but update() goes on from an empty list, so the new
    // phone can be paired without repairing the file by hand.
    DirectDeviceRegistry::update(file, [](DirectDeviceRegistry& registry) { registry.pair(phoneRecord("new-phone")); });

    const auto aside = movedAside(file);
    ASSERT_EQ(aside.size(), 1u) << damaged.label;
    EXPECT_TRUE(isAsideName(aside[0].filename().string())) << aside[0];
    EXPECT_EQ(readFile(aside[0]), damaged.contents) << damaged.label;
    const auto registry = DirectDeviceRegistry::load(file);
    ASSERT_EQ(registry.devices().size(), 1u) << damaged.label;
    EXPECT_EQ(registry.authorize("new-phone"), DirectDeviceAuthorization::allowed);

    const auto lines = takeLines();
    // The damage and the move are told together in one line; update() must not log the failed read
    // separately.
    ASSERT_EQ(lines.size(), 1u) << damaged.label;
    EXPECT_NE(lines[0].find(file.string() + " was damaged ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("moved it aside to " + aside[0].string()), std::string::npos) << lines[0];
  }
}

TEST_F(DirectDeviceRegistryDamage, APlainSaveNeverOverwritesADamagedFile) {
  const auto file = folder_ / "paired-devices.json";
  // Two damaged files within one second each keep their own copy.
  writeFile(file, "{\"devices\":[tru");
  DirectDeviceRegistry(file).save();
  writeFile(file, "\x01\x02");
  // The two saves follow each other at once, so their time stamps may well be equal; the second
  // copy then needs a different name or it would replace the first.
  DirectDeviceRegistry(file, {phoneRecord("p1")}).save();
  const auto aside = movedAside(file);
  ASSERT_EQ(aside.size(), 2u);
  std::vector<std::string> kept{readFile(aside[0]), readFile(aside[1])};
  // Which copy sorts first by name is not relied on, so the contents are sorted instead; the byte
  // 0x01 comes before "{".
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"\x01\x02", "{\"devices\":[tru"}));
  EXPECT_TRUE(DirectDeviceRegistry::load(file).record("p1"));
  EXPECT_EQ(takeLines().size(), 2u);

  // A newer agent's file is no damage: pairing refuses to replace it and nothing is moved.
  writeFile(file, "{\"schemaVersion\":2,\"devices\":[]}");
  // The version error passes through update() to the caller, unlike damage, because starting a new
  // list would drop pairings that a newer program can still read.
  expectError(Error::unsupportedSchemaVersion(2), [&] {
    DirectDeviceRegistry::update(file, [](DirectDeviceRegistry& registry) { registry.pair(phoneRecord("p2")); });
  });
  EXPECT_EQ(readFile(file), "{\"schemaVersion\":2,\"devices\":[]}");
  EXPECT_EQ(movedAside(file).size(), 2u);
  EXPECT_THROW(DirectDeviceRegistry::load(file), DirectDeviceRegistryError);
  const auto lines = takeLines();
  // The refused update and the load after it met the same file state, so together they log one
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("schema version 2"), std::string::npos) << lines[0];
}

}  // namespace direct_device_registry_test
}  // namespace kestrova
