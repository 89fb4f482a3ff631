/*
 * Runs a private key store over an in-memory key store through write, read, injected failures and
 * deletion. Two stores that name the same item share that key store, so a key written through the
 * first is read through the second. The steps depend on their order: the key written early has to
 * outlive the failing calls, and it is deleted last.
 */
#include <gtest/gtest.h>

#include "PairedTestSupport.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "core/transport/DirectLanPrivateKeyStoreError.h"
#include "platform/keystore/InMemoryKeyStore.h"

namespace kestrova {
namespace direct_lan_private_key_store_test {

using namespace paired_test;
using Error = DirectLanPrivateKeyStoreError;
using Operation = InMemoryKeyStore::Operation;

TEST(DirectLanPrivateKeyStore, AddressesOneItemAndReportsStoreFailures) {
  auto keyStore = std::make_shared<InMemoryKeyStore>();
  const DirectLanPrivateKeyStore store(keyStore, std::string(DirectLanPrivateKeyStore::service),
                                       std::string(DirectLanPrivateKeyStore::clientPrivateKeyAccount), "");
  EXPECT_EQ(store.item().accessGroup, "");  // an empty group names none
  EXPECT_FALSE(store.readPrivateKeyRawRepresentation());
  store.writePrivateKeyRawRepresentation(Bytes(32, 7));
  EXPECT_EQ(store.readPrivateKeyRawRepresentation(), Bytes(32, 7));
  // The same item without a group at all.
  const DirectLanPrivateKeyStore ungrouped(keyStore, std::string(DirectLanPrivateKeyStore::service),
                                           std::string(DirectLanPrivateKeyStore::clientPrivateKeyAccount));
  EXPECT_EQ(ungrouped.readPrivateKeyRawRepresentation(), Bytes(32, 7));
  EXPECT_FALSE(DirectLanPrivateKeyStore::defaultSharedAccessGroup());

  // The failing calls go through this reference, so the errors also hold for callers that know
  // only the interface type.
  const DirectLanPrivateKeyStoring& storing = store;
  struct Case {
    Operation operation;
    std::function<void()> call;
    Error expected;
    const char* message;
  };
  const Case cases[] = {
      {Operation::read, [&] { storing.readPrivateKeyRawRepresentation(); }, Error::readFailed(-25308),
       "Direct LAN private key read failed: -25308"},
      {Operation::write, [&] { storing.writePrivateKeyRawRepresentation(Bytes(32, 1)); }, Error::writeFailed(-13),
       "Direct LAN private key write failed: -13"},
      {Operation::remove, [&] { storing.deletePrivateKey(); }, Error::deleteFailed(-34),
       "Direct LAN private key delete failed: -34"},
  };
  for (const auto& testCase : cases) {
    // The failure is armed before the call and takes its status from the expected error: -13 goes
    // into the key store and must come back in both the error and its message.
    keyStore->failNext(testCase.operation, testCase.expected.status());
    expectError(testCase.expected, testCase.call, testCase.message);
    EXPECT_STREQ(testCase.expected.what(), testCase.message);
  }
  EXPECT_EQ(store.readPrivateKeyRawRepresentation(), Bytes(32, 7));  // the failed write changed nothing
  store.deletePrivateKey();
  // Deleting an item that is already gone must not throw.
  store.deletePrivateKey();
  EXPECT_FALSE(store.readPrivateKeyRawRepresentation());
}

}  // namespace direct_lan_private_key_store_test
}  // namespace kestrova
