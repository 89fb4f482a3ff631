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

// The file that holds this machine's long-lived P-256 key-agreement key, whose public half phones
// seal their requests to. Pretty-printed with sorted keys and ISO-8601 dates, mode 0600:
//   {"algorithm", "createdAt", "privateKeyBase64", "publicKeyBase64", "schemaVersion"}
// All five keys must be there with the right types when it is read, in any order; only the private
// key is used and the public key is always derived again from it.
struct MacAgreementKeyFile {
  static constexpr std::string_view algorithmText = "P-256 ECDH (Kestrova Direct transport)";

  std::int64_t schemaVersion = 1;
  std::string algorithm;
  std::string privateKeyBase64;  // the 32-byte scalar, standard base64: secret
  std::string publicKeyBase64;   // the 64-byte raw point X ‖ Y
  Date createdAt;
};

JsonValue encodeJson(const MacAgreementKeyFile& file, const JsonFormat& format);
MacAgreementKeyFile decodeJson(const JsonReader& reader, JsonTag<MacAgreementKeyFile>);

// Loads the agreement key, creating it the first time. No lock: creators agree through an exclusive
// hard link (ExclusiveFileCreator), so of two threads or processes that create at once exactly one
// file wins and both return its key. A file that exists but cannot be used is an error and is never
// replaced: nothing rotates the key.
class MacAgreementKeyStore {
 public:
  static constexpr std::string_view defaultFileName = "lan-api-mac-agreement.json";

  struct Options {
    const Clock* clock = &SystemClock::shared();
    // Test seam: runs after the temporary file is written and before it is linked into place.
    std::function<void(const std::filesystem::path& temporaryFile)> beforeLink;
  };

  // Loading: the read and decoding errors pass through; a private key that is not strict base64
  // throws AgentError::invalidValue("agreement key", <path>) ("Invalid value for agreement
  // key: <path>"), one that is no P-256 scalar throws CryptoError; a file open to group or others is
  // set to 0600 (std::system_error when that fails, so the key is not used). Creating: the folder is
  // made (0700 for new folders), a temporary file that cannot be written throws
  // AgentError::invalidValue naming the temporary path, any link failure but a taken name throws
  // std::system_error; a taken name means another creator won, and its key is loaded.
  static P256PrivateKey loadOrCreate(const std::filesystem::path& file, const Options& options);
  static P256PrivateKey loadOrCreate(const std::filesystem::path& file) { return loadOrCreate(file, Options{}); }

  static JsonFormat fileFormat();
};

}  // namespace kestrova
