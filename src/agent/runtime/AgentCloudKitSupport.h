#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The runtime's helpers around CloudKit work that do not need the database.
class AgentCloudKitSupport {
 public:
  // Whether this process is signed with a CloudKit container entitlement naming `identifier`.
  // This system has no code-signing entitlements, so the answer is always false, and enabled
  // CloudKit work is refused with the "not signed with" text.
  static bool hasCloudKitContainerEntitlement(std::string_view identifier);

  // The root content key bytes of a key file: when the file, decoded as UTF-8 (ill-formed bytes
  // replaced) and trimmed of white space and line ends, is exactly 64 hexadecimal digits, the 32
  // bytes they spell; otherwise the file's raw bytes, untrimmed. The key's own type refuses any
  // length but 32. Throws std::system_error when the file cannot be read.
  static Bytes readRootContentKey(const std::filesystem::path& file);

  // Pairs of hexadecimal digits to bytes ("" gives no bytes). A lone last digit or a pair that is
  // not two hexadecimal digits throws
  // AgentError::invalidValue("--cloudkit-root-content-key-file", <the whole text>).
  static Bytes hexEncoded(std::string_view text);
};

}  // namespace kestrova
