#pragma once

#include <optional>
#include <string>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The name of one secret: a service, an account and an optional access group (empty means none).
// Two items are the same item when all three are equal.
struct KeyStoreItem {
  std::string service;
  std::string account;
  std::string accessGroup;
  friend bool operator==(const KeyStoreItem&, const KeyStoreItem&) = default;
};

// Where small secrets (a private key's raw bytes, an access token) are kept, one byte string per
// item. The seam in place of the system keychain; FileKeyStore is the real one, InMemoryKeyStore the
// test double. Failures throw KeyStoreError with a negative status code.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored bytes, or nothing when the item does not exist.
  virtual std::optional<Bytes> read(const KeyStoreItem& item) = 0;
  // Stores the bytes, replacing an earlier value; a reader sees the old or the new value, never a mix.
  virtual void write(const KeyStoreItem& item, ByteView bytes) = 0;
  // Removes the item; a missing item is no error.
  virtual void remove(const KeyStoreItem& item) = 0;
};

}  // namespace kestrova
