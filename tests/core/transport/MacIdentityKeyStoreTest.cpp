/*
 * Checks that a computer's identity key is created once, kept in a private file and returned
 * unchanged on later loads. The store is driven through loadOrCreate, and the tests look at the
 * returned key, the file's text and mode, and the names left in its folder. A file that exists but
 * can't be used must raise an error and not be replaced, since a new key would no longer match
 * what phones have pinned. The last test makes creators race by a hook, by threads and by
 * processes, and all must end with the key in the file.
 */
#include "core/transport/MacIdentityKeyStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "support/TemporaryFolder.h"
#include "core/transport/MacIdentityKeyStoreError.h"
#include "core/transport/DirectMacIdentity.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace mac_identity_key_store_test {

using testing::TemporaryFolder;

mode_t permissionsOf(const std::filesystem::path& file) {
  // Zeroed first, so a failed stat gives mode 0 after the reported failure and not leftover
  // memory. The mask drops the file type bits.
  struct stat status{};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  return status.st_mode & 0777;
}

// Only the key file itself: no temporary file left beside it.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified; sorting makes the comparison with a fixed list dependable.
  std::sort(names.begin(), names.end());
  return names;
}

// A record in which only the private key is real. The key ID k and public key AAAA don't belong to
// it, so a load that succeeds can't have compared them.
std::string fileText(const P256PrivateKey& key, std::string_view overrides = {}) {
  std::string text = "{\"algorithm\":\"P-256 ECDSA SHA-256 (Kestrova Direct envelope v2)\",\"createdAt\":\"2024-01-01T00:00:00Z\","
                     "\"keyID\":\"k\",\"privateKeyBase64\":\"" +
                     Base64::encode(key.rawRepresentation()) + "\",\"publicKeyBase64\":\"AAAA\",\"schemaVersion\":1}";
  if (!overrides.empty()) text = std::string(overrides);
  return text;
}

TEST(MacIdentityKeyStore, CreatesOnceWithItsRecordAndReloadsTheSameKey) {
  TemporaryFolder folder;
  // Nothing here makes the state folder, so the store has to create it.
  const auto file = folder / "state" / "lan-api-mac-identity.json";
  FakeClock clock(dates::fromWholeSeconds(1'700'000'000));
  const auto created = MacIdentityKeyStore::loadOrCreate(file, {.clock = &clock});

  EXPECT_EQ(permissionsOf(file), 0600);
  EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"lan-api-mac-identity.json"});
  // Loaded without the clock or other options: the same key can only have come from the file.
  EXPECT_EQ(MacIdentityKeyStore::loadOrCreate(file).rawRepresentation(), created.rawRepresentation());

  const std::string text = WholeFile::read(file);
  // Fixes the written layout: two-space indent, a blank on both sides of the colon, names in
  // alphabetical order. The date is the fake clock's 1700000000 seconds in UTC.
  EXPECT_TRUE(text.starts_with("{\n  \"algorithm\" : \"P-256 ECDSA SHA-256 (Kestrova Direct envelope v2)\",\n"
                               "  \"createdAt\" : \"2023-11-14T22:13:20Z\",\n  \"keyID\" : "))
      << text;
  const auto record = Json::decode<MacIdentityKeyFile>(text, MacIdentityKeyStore::fileFormat());
  const Bytes publicKey = created.publicKey().rawRepresentation();
  EXPECT_EQ(record.schemaVersion, 1);
  // 32 key bytes take eleven Base64 groups of four characters, padding included: 44.
  EXPECT_EQ(record.privateKeyBase64.size(), 44u);
  EXPECT_EQ(Base64::decode(record.publicKeyBase64), publicKey);
  EXPECT_EQ(record.keyID, DirectMacIdentity::keyID(publicKey));
  EXPECT_EQ(record.keyID.size(), 32u);
}

TEST(MacIdentityKeyStore, LoadsWhatTheFileSaysAndTightensItsMode) {
  TemporaryFolder folder;
  const auto key = P256PrivateKey::generate();
  // Schema, algorithm, public key and key ID are never compared: only the private key counts.
  std::string other = fileText(key);
  // The counts 17 and 29 are the exact lengths of the texts replaced; a change to fileText needs
  // new counts here.
  other.replace(other.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":7");
  other.replace(other.find("(Kestrova Direct envelope v2)"), 29, "(something else)");
  // Written readable for everyone, so the 0600 below must come from the load itself.
  const auto file = folder.write("key.json", other, 0644);

  EXPECT_EQ(MacIdentityKeyStore::loadOrCreate(file).rawRepresentation(), key.rawRepresentation());
  EXPECT_EQ(permissionsOf(file), 0600);
}

TEST(MacIdentityKeyStore, UnreadableFilesAreErrorsAndAreNeverReplaced) {
  TemporaryFolder folder;
  const auto key = P256PrivateKey::generate();
  std::string badBase64 = fileText(key);
  // 44 is the Base64 length of a 32-byte key, so just the value between the quotes is replaced and
  // the JSON stays valid.
  badBase64.replace(badBase64.find(Base64::encode(key.rawRepresentation())), 44, "not base64!");
  std::string noDate = fileText(key);
  noDate.replace(noDate.find("\"createdAt\":\"2024-01-01T00:00:00Z\","), 35, "");
  std::string badScalar = fileText(key);
  badScalar.replace(badScalar.find(Base64::encode(key.rawRepresentation())), 44, Base64::encode(Bytes(32, 0)));

  const auto notJSON = folder.write("a.json", "hello");
  EXPECT_THROW(MacIdentityKeyStore::loadOrCreate(notJSON), JsonError);
  // Reading the file again shows that the failed load left its content alone.
  EXPECT_EQ(WholeFile::read(notJSON), "hello");

  // The date plays no part in using the key, yet a record without it is refused.
  const auto missingDate = folder.write("b.json", noDate);
  EXPECT_THROW(MacIdentityKeyStore::loadOrCreate(missingDate), JsonError);

  const auto notBase64 = folder.write("c.json", badBase64);
  // Caught by hand because the message is checked too, including the file's path; ADD_FAILURE
  // covers the case where nothing is thrown.
  try {
    MacIdentityKeyStore::loadOrCreate(notBase64);
    ADD_FAILURE();
  } catch (const MacIdentityKeyStoreError& error) {
    EXPECT_EQ(error.message(), "Invalid value for identity key: " + notBase64.string());
  }

  EXPECT_ANY_THROW(MacIdentityKeyStore::loadOrCreate(folder.write("d.json", badScalar)));
}

TEST(MacIdentityKeyStore, ConcurrentCreatorsEndWithTheWinnersKey) {
  TemporaryFolder folder;
  // A creator that loses the link returns the key of the file already there.
  const auto raced = folder / "raced.json";
  const auto winner = P256PrivateKey::generate();
  MacIdentityKeyStore::Options options;
  // The hook runs just before the creator links its own file into place, so the winner's file
  // takes the name in exactly that gap. Linking to an existing name fails, and the creator must
  // then read what is there.
  options.beforeLink = [&](const std::filesystem::path&) { folder.write("raced.json", fileText(winner)); };
  EXPECT_EQ(MacIdentityKeyStore::loadOrCreate(raced, options).rawRepresentation(), winner.rawRepresentation());
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"raced.json"});

  // Threads released together.
  const auto shared = folder / "threads" / "key.json";
  constexpr int threadCount = 8;
  std::barrier start(threadCount);
  // Sized before the threads start, so each writes its own element and needs no lock.
  std::vector<Bytes> keys(threadCount);
  std::vector<std::thread> threads;
  for (int index = 0; index < threadCount; ++index) {
    threads.emplace_back([&, index] {
      start.arrive_and_wait();
      keys[index] = MacIdentityKeyStore::loadOrCreate(shared).rawRepresentation();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, MacIdentityKeyStore::loadOrCreate(shared).rawRepresentation());
  EXPECT_EQ(namesIn(shared.parent_path()), std::vector<std::string>{"key.json"});

  // Processes: each child writes the key it got to its own file.
  const auto processFile = folder / "processes" / "key.json";
  constexpr int processCount = 4;
  // The pipe is a starting gate. A read returns at end of file only when every copy of the write
  // end is closed, so each child closes its own first; otherwise the children would hold each
  // other back for ever.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> children;
  for (int index = 0; index < processCount; ++index) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[1]);
      char go = 0;
      [[maybe_unused]] auto ignored = ::read(ready[0], &go, 1);  // released when the parent closes the pipe
      // The child must not return into the test runner, so exceptions become status 1 and it
      // leaves through _exit. That also skips destructors, so the child's copy of folder can't
      // delete the files the parent still needs.
      int status = 0;
      try {
        const auto key = MacIdentityKeyStore::loadOrCreate(processFile);
        folder.write("got-" + std::to_string(index), Base64::encode(key.rawRepresentation()));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  // Waiting for every child comes before reading the results, as each writes its file just before
  // it ends.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string expected = Base64::encode(MacIdentityKeyStore::loadOrCreate(processFile).rawRepresentation());
  for (int index = 0; index < processCount; ++index) {
    EXPECT_EQ(WholeFile::read(folder / ("got-" + std::to_string(index))), expected) << index;
  }
  EXPECT_EQ(namesIn(processFile.parent_path()), std::vector<std::string>{"key.json"});
}

}  // namespace mac_identity_key_store_test
}  // namespace kestrova
