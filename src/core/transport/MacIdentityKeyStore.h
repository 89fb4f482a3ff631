#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/crypto/P256PrivateKey.h"
#include "platform/json/JsonFormat.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Clock.h"

namespace kestrova {

// The file that holds the Mac identity key, the P-256 key that signs sealed answers (envelope
// version 2) and pair responses. Written once, pretty-printed with sorted keys and ISO-8601 dates,
// mode 0600:
//   {"algorithm", "createdAt", "keyID", "privateKeyBase64", "publicKeyBase64", "schemaVersion"}
// All six keys are required when it is read; only the private key is used, the rest is for people.
struct MacIdentityKeyFile {
  static constexpr std::string_view algorithmText = "P-256 ECDSA SHA-256 (Kestrova Direct envelope v2)";

  std::int64_t schemaVersion = 1;
  std::string algorithm;
  std::string privateKeyBase64;  // the 32-byte scalar: secret
  std::string publicKeyBase64;   // the 64-byte raw point X ‖ Y
  std::string keyID;             // DirectMacIdentity::keyID of the raw public key
  Date createdAt;

  friend bool operator==(const MacIdentityKeyFile&, const MacIdentityKeyFile&) = default;
};

JsonValue encodeJson(const MacIdentityKeyFile& file, const JsonFormat& format);
MacIdentityKeyFile decodeJson(const JsonReader& reader, JsonTag<MacIdentityKeyFile>);

// Loads the Mac identity key, creating it the first time. No lock: creators agree through an
// exclusive hard link, so of two threads or processes that create at once exactly one file wins and
// both return its key. A file that exists but cannot be read is an error; it is never replaced.
class MacIdentityKeyStore {
 public:
  static constexpr std::string_view defaultFileName = "lan-api-mac-identity.json";

  struct Options {
    const Clock* clock = &SystemClock::shared();
    // Test seam: runs after the temporary file is written and before it is linked into place.
    std::function<void(const std::filesystem::path& temporaryFile)> beforeLink;
  };

  // Loading: the file is read and decoded (the read and decoder errors pass through), the private
  // key taken from base64 (MacIdentityKeyStoreError::invalidValue("identity key", <path>) when that fails)
  // and from its raw form (CryptoError), and a file open to group or others is set to 0600 (a
  // failure to do so throws std::system_error). Creating: a new key is written to
  // ".<name>.<UUID>.tmp" beside the file, created 0600 (MacIdentityKeyStoreError::invalidValue naming the
  // temporary path when that fails), hard-linked to the final name and the temporary name removed;
  // when the link finds a file already there, that file's key is loaded and returned. Any other
  // link failure throws std::system_error with its errno. The folder is created as needed.
  static P256PrivateKey loadOrCreate(const std::filesystem::path& file, const Options& options);
  static P256PrivateKey loadOrCreate(const std::filesystem::path& file) { return loadOrCreate(file, Options{}); }

  // Pretty-printed, sorted keys, "/" as "\/", ISO-8601 whole seconds.
  static JsonFormat fileFormat();

 private:
  static P256PrivateKey load(const std::filesystem::path& file);
  static P256PrivateKey create(const std::filesystem::path& file, const Options& options);
};

}  // namespace kestrova
