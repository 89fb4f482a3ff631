#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cloud/CloudRecordDatabase.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

struct AgentConfiguration;

// The runtime's helpers around CloudKit work that do not need the database.
class AgentCloudKitSupport {
 public:
  // Whether the record store of the configured container can be named, which stands in for the
  // code-signing entitlement this system does not have: true for the default store and for a
  // server store, and for a configured SQLite file only when it exists and can be read. When false,
  // enabled cloud work is refused with notSignedText.
  static bool hasCloudKitContainerEntitlement(const AgentConfiguration& configuration);

  // "<work> requested but this agent is not signed with
  // com.apple.developer.icloud-container-identifiers for <identifier>" (one line).
  static std::string notSignedText(std::string_view work, const std::string& containerIdentifier);

  // The root content key bytes of a key file: when the file, decoded as UTF-8 (ill-formed bytes
  // replaced) and trimmed of white space and line ends, is exactly 64 hexadecimal digits, the 32
  // bytes they spell; otherwise the file's raw bytes, untrimmed. The key's own type refuses any
  // length but 32. Throws std::system_error when the file cannot be read.
  static Bytes readRootContentKey(const std::filesystem::path& file);

  // Pairs of hexadecimal digits to bytes ("" gives no bytes). A lone last digit or a pair that is
  // not two hexadecimal digits throws
  // AgentError::invalidValue("--cloudkit-root-content-key-file", <the whole text>).
  static Bytes hexEncoded(std::string_view text);

  // The record store that cloud records are saved to, chosen by the configuration's
  // cloudKitRecordStore: "sqlite:<path>" opens that SQLite file (a relative path from the state
  // folder), a PostgreSQL URI a server store (contacted on first use), and no setting the SQLite
  // store "cloudkit-records.sqlite" in the state folder. Throws CloudRecordStoreError when a
  // SQLite file cannot be opened; its message never holds the connection text.
  static std::unique_ptr<CloudRecordDatabase> openRecordStore(const AgentConfiguration& configuration);

 private:
  static constexpr std::string_view sqlitePrefix = "sqlite:";
};

}  // namespace kestrova
