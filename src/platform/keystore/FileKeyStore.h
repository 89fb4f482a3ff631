#pragma once

#include <filesystem>

#include "platform/keystore/KeyStore.h"

namespace kestrova {

// Secrets as files in one folder of their own: the folder is created with mode 0700, each item is
// a file of mode 0600 holding exactly its bytes, replaced atomically on write. The file name is the
// lower-case hex SHA-256 of the item's access group, service and account (each followed by a zero
// byte) plus ".key", so no name can reach outside the folder. Files are never read or written
// through a symbolic link. Safe from any thread; processes sharing the folder see whole values.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<Bytes> read(const KeyStoreItem& item) override;
  void write(const KeyStoreItem& item, ByteView bytes) override;
  void remove(const KeyStoreItem& item) override;

  std::filesystem::path fileFor(const KeyStoreItem& item) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace kestrova
