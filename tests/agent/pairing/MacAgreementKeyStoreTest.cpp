/*
 * Checks, on real files in a scratch folder, that a P-256 key is created once in a JSON file and
 * that later loads return the same key. Tests either let loadOrCreate make the file or write one
 * with fileText, whose private key withPrivateKey can swap for a bad one, and then compare raw
 * keys, mode bits and the names in the folder. The last test lets creators race through a hook,
 * then threads, then forked processes, and expects one key from them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "agent/common/AgentError.h"
#include "agent/pairing/MacAgreementKeyStore.h"
#include "platform/encoding/Base64.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace mac_agreement_key_store_test {

using testing::TemporaryFolder;

// Directory order is unspecified, so the names are sorted. Comparing the whole list also shows
// that no temporary file stayed behind.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The struct starts zeroed, so a failed stat gives mode 0, which matches no expected mode. The
// mask drops the file type: 0100600 becomes 0600.
mode_t modeOf(const std::filesystem::path& file) {
  struct stat status{};
  ::stat(file.c_str(), &status);
  return status.st_mode & 0777;
}

// Nothing is escaped, so the arguments must hold no quotes or backslashes. An empty publicKey
// stands for the key's own public half.
std::string fileText(const P256PrivateKey& key, const std::string& algorithm = "P-256 ECDH (Kestrova Direct transport)",
                     const std::string& publicKey = "") {
  return R"({"schemaVersion": 1, "algorithm": ")" + algorithm + R"(", "privateKeyBase64": ")" +
         Base64::encode(key.rawRepresentation()) + R"(", "publicKeyBase64": ")" +
         (publicKey.empty() ? Base64::encode(key.publicKey().rawRepresentation()) : publicKey) +
         R"(", "createdAt": "2024-05-01T12:00:00Z"})";
}

// The text must contain the label exactly as fileText writes it, with one space after the colon;
// the store's own files put a space on both sides. The value up to the next quote is replaced.
std::string withPrivateKey(std::string text, const std::string& privateKeyBase64) {
  const std::string label = "\"privateKeyBase64\": \"";
  const auto start = text.find(label) + label.size();
  return text.replace(start, text.find('"', start) - start, privateKeyBase64);
}

TEST(MacAgreementKeyStore, CreatesOnceAPrivateFileWithFiveKeysAndReloadsIt) {
  TemporaryFolder folder;
  const auto file = folder / "Agent" / "lan-api-mac-agreement.json";
  const auto created = MacAgreementKeyStore::loadOrCreate(file);
  EXPECT_EQ(modeOf(file), 0600u);
  const std::string text = WholeFile::read(file);
  const auto record = Json::decode<MacAgreementKeyFile>(text, MacAgreementKeyStore::fileFormat());
  EXPECT_EQ(record.schemaVersion, 1);
  EXPECT_EQ(record.algorithm, "P-256 ECDH (Kestrova Direct transport)");
  EXPECT_EQ(Base64::decode(record.privateKeyBase64), created.rawRepresentation());
  EXPECT_EQ(Base64::decode(record.publicKeyBase64), created.publicKey().rawRepresentation());
  // Pretty, sorted: the five keys in alphabetical order and nothing else.
  const std::vector<std::string> keys = {"algorithm", "createdAt", "privateKeyBase64", "publicKeyBase64",
                                         "schemaVersion"};
  // Zero works as the start because the text opens with a brace, so even the first key is found at
  // a position above 0.
  std::size_t previous = 0;
  for (const auto& key : keys) {
    const auto at = text.find("\"" + key + "\" : ");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, previous) << key;
    previous = at;
  }
  // Neither base64 nor the algorithm text contains a colon, so a sixth key would push the count
  // past seven.
  EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 5 + 2);  // five keys, two in the time of day

  // An unchanged time shows that the second call only read the file.
  const auto before = std::filesystem::last_write_time(file);
  EXPECT_EQ(MacAgreementKeyStore::loadOrCreate(file).rawRepresentation(), created.rawRepresentation());
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  EXPECT_EQ(namesIn(file.parent_path()), std::vector<std::string>{"lan-api-mac-agreement.json"});
}

TEST(MacAgreementKeyStore, LoadsTheFilesKeyDerivesItsPublicHalfAndTightensALooseMode) {
  TemporaryFolder folder;
  const auto key = P256PrivateKey::generate();
  const auto loose = folder.write("loose.json", fileText(key), 0644);
  EXPECT_EQ(MacAgreementKeyStore::loadOrCreate(loose).rawRepresentation(), key.rawRepresentation());
  EXPECT_EQ(modeOf(loose), 0600u);

  // Neither the algorithm text nor the stored public key is trusted.
  const auto other = P256PrivateKey::generate();
  const auto odd = folder.write("odd.json", fileText(key, "something else", Base64::encode(other.publicKey().rawRepresentation())));
  // The expected value is the half that belongs to the stored private key, so returning the file's
  // public key would fail here.
  EXPECT_EQ(MacAgreementKeyStore::loadOrCreate(odd).publicKey().rawRepresentation(),
            key.publicKey().rawRepresentation());
}

TEST(MacAgreementKeyStore, UnusableFilesFailAndAreLeftAsTheyAre) {
  TemporaryFolder folder;
  const auto key = P256PrivateKey::generate();
  const std::string notBase64 = withPrivateKey(fileText(key), "not base64!");
  struct Case {
    const char* name;
    std::string contents;
    std::string message;  // empty: any error
  };
  // The zero scalar has the right length of 32 bytes, but a P-256 private key must be at least 1,
  // so it has to fail after decoding.
  const Case cases[] = {
      {"not base64", notBase64, "Invalid value for agreement key: "},
      {"no public key", R"({"schemaVersion": 1, "algorithm": "a", "privateKeyBase64": "AAAA", "createdAt": "2024-05-01T12:00:00Z"})", ""},
      {"not JSON", "{", ""},
      {"zero scalar", withPrivateKey(fileText(key), Base64::encode(Bytes(32, 0))), ""},
  };
  for (const auto& c : cases) {
    // 0640 is neither the store's 0600 nor a usual default, so a changed mode would show.
    const auto file = folder.write(std::string(c.name) + ".json", c.contents, 0640);
    try {
      MacAgreementKeyStore::loadOrCreate(file);
      ADD_FAILURE() << c.name;
    } catch (const AgentError& error) {
      EXPECT_EQ(error.message(), c.message + file.string()) << c.name;
    } catch (const std::exception& error) {
      // Another exception type is accepted only where no message is given; the base64 case must
      // arrive as an AgentError.
      EXPECT_TRUE(c.message.empty()) << c.name << ": " << error.what();
    }
    // Replacing a bad file with a fresh key would destroy what it held, so the contents must
    // survive the failure.
    EXPECT_EQ(WholeFile::read(file), c.contents) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(modeOf(file), 0640u) << c.name;
    }
  }
}

TEST(MacAgreementKeyStore, ConcurrentCreatorsEndWithOneKeyAndNoTemporaryFile) {
  TemporaryFolder folder;
  // A creator that loses the link returns the key of the file already there.
  const auto raced = folder / "raced.json";
  const auto winner = P256PrivateKey::generate();
  MacAgreementKeyStore::Options options;
  // The hook puts the winner's file at the target path while loadOrCreate is still running, which
  // makes the lost race happen every time.
  options.beforeLink = [&](const std::filesystem::path&) { folder.write("raced.json", fileText(winner)); };
  EXPECT_EQ(MacAgreementKeyStore::loadOrCreate(raced, options).rawRepresentation(), winner.rawRepresentation());
  EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"raced.json"});

  const auto shared = folder / "threads" / "key.json";
  constexpr int threadCount = 8;
  // No thread calls the store until all eight have arrived, so they compete for a file that does
  // not exist yet.
  std::barrier start(threadCount);
  // Sized before the threads start: each writes its own element and nothing reallocates, so no
  // lock is needed.
  std::vector<Bytes> keys(threadCount);
  std::vector<std::thread> threads;
  for (int index = 0; index < threadCount; ++index) {
    threads.emplace_back([&, index] {
      start.arrive_and_wait();
      keys[index] = MacAgreementKeyStore::loadOrCreate(shared).rawRepresentation();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(namesIn(shared.parent_path()), std::vector<std::string>{"key.json"});

  const auto processFile = folder / "processes" / "key.json";
  constexpr int processCount = 4;
  // The pipe is a starting gate. Children block in read until every write end is closed, so each
  // child must close its own copy too, or it would wait for itself.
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
      int status = 0;
      try {
        const auto key = MacAgreementKeyStore::loadOrCreate(processFile);
        // A child shares no memory with the parent, so it reports its key in a file, kept outside
        // the processes folder whose names are checked below.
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
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string expected = Base64::encode(MacAgreementKeyStore::loadOrCreate(processFile).rawRepresentation());
  for (int index = 0; index < processCount; ++index) {
    EXPECT_EQ(WholeFile::read(folder / ("got-" + std::to_string(index))), expected) << index;
  }
  EXPECT_EQ(namesIn(processFile.parent_path()), std::vector<std::string>{"key.json"});
}

}  // namespace mac_agreement_key_store_test
}  // namespace kestrova
