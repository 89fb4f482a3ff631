#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/keystore/FileKeyStore.h"
#include "platform/keystore/InMemoryKeyStore.h"
#include "platform/keystore/KeyStoreError.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace file_key_store_test {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

const KeyStoreItem clientKey{"com.norrit.Kestrova.DirectLan", "directLanClientPrivateKey", ""};

// The behaviour both stores share.
void checkStoreBehaviour(KeyStore& store) {
  EXPECT_FALSE(store.read(clientKey));  // before any write
  store.write(clientKey, bytesOf("first"));
  store.write(clientKey, bytesOf("second"));
  EXPECT_EQ(store.read(clientKey), bytesOf("second"));

  // Service, account and access group each name another item.
  const KeyStoreItem token{clientKey.service, "directLanRelayAccessToken", ""};
  const KeyStoreItem grouped{clientKey.service, clientKey.account, "TEAM.group"};
  store.write(token, bytesOf("token"));
  store.write(grouped, Bytes{});
  EXPECT_EQ(store.read(token), bytesOf("token"));
  EXPECT_EQ(store.read(grouped), Bytes{});
  EXPECT_EQ(store.read(clientKey), bytesOf("second"));

  store.remove(clientKey);
  store.remove(clientKey);  // a missing item is no error
  EXPECT_FALSE(store.read(clientKey));
  EXPECT_EQ(store.read(token), bytesOf("token"));
}

TEST(FileKeyStore, KeepsEachSecretInAPrivateFile) {
  testing::TemporaryFolder base;
  const auto folder = base.path() / "Keys";
  FileKeyStore store(folder);
  checkStoreBehaviour(store);

  store.write(clientKey, bytesOf("secret"));
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(store.fileFor(clientKey)), 0600);
  EXPECT_EQ(store.fileFor(clientKey).parent_path(), folder);
  // Names with path characters stay inside the folder.
  const KeyStoreItem hostile{"../../etc", "/passwd", ".."};
  EXPECT_EQ(store.fileFor(hostile).parent_path(), folder);
  // Another store over the same folder (another process) reads the same value.
  EXPECT_EQ(FileKeyStore(folder).read(clientKey), bytesOf("secret"));
}

TEST(FileKeyStore, ReportsFailuresWithANegativeStatus) {
  testing::TemporaryFolder base;
  std::filesystem::path blocker = base.path() / "blocker";
  ::close(::open(blocker.c_str(), O_WRONLY | O_CREAT, 0600));
  FileKeyStore store(blocker / "Keys");  // its folder cannot be made below a file
  try {
    store.write(clientKey, bytesOf("x"));
    ADD_FAILURE() << "wrote below a file";
  } catch (const KeyStoreError& error) {
    EXPECT_EQ(error.status(), -ENOTDIR) << error.what();
  }
  try {
    store.read(clientKey);
    ADD_FAILURE() << "read below a file";
  } catch (const KeyStoreError& error) {
    EXPECT_EQ(error.status(), -ENOTDIR) << error.what();
  }
}

TEST(InMemoryKeyStore, BehavesLikeTheFileStoreAndFailsOnRequest) {
  InMemoryKeyStore store;
  checkStoreBehaviour(store);
  store.failNext(InMemoryKeyStore::Operation::read, -25308);
  EXPECT_THROW(store.read(clientKey), KeyStoreError);
  EXPECT_NO_THROW(store.read(clientKey));  // only the next one
}

}  // namespace file_key_store_test
}  // namespace kestrova
