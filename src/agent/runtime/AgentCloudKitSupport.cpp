/*
 * Holds what the cloud drain and the snapshot upload share: whether the configured record store
 * can be named, the refusal text when it cannot, reading the root content key, and opening the
 * store. The check and the opening read the same setting and resolve an SQLite path in the same
 * way, so they must be changed together. The key reader accepts a key written as hexadecimal text
 * or as raw bytes and tells them apart by content.
 */
#include "agent/runtime/AgentCloudKitSupport.h"

#include <unistd.h>

#include <system_error>

#include "agent/common/AgentError.h"
#include "agent/runtime/AgentConfiguration.h"
#include "platform/cloud/PostgreSQLRecordStore.h"
#include "platform/cloud/SQLiteRecordStore.h"
#include "platform/files/WholeFile.h"
#include "agent/common/TextLines.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

int hexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

bool isLineEnd(char byte) { return byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f'; }

// Blanks (tab and Unicode space separators) and line ends off both ends.
std::string_view trimmed(std::string_view text) {
  // Blanks and line ends can alternate, so passes repeat until one removes nothing: a space, a
  // line feed, a space and "ab" shrink from 5 characters to 3, then to 2.
  for (;;) {
    const size_t before = text.size();
    text = TextLines::trimBlanks(text);
    while (!text.empty() && isLineEnd(text.front())) text.remove_prefix(1);
    while (!text.empty() && isLineEnd(text.back())) text.remove_suffix(1);
    if (text.size() == before) return text;
  }
}

}  // namespace

bool AgentCloudKitSupport::hasCloudKitContainerEntitlement(const AgentConfiguration& configuration) {
  const auto& store = configuration.cloudKitRecordStore;
  // Only an SQLite file is checked here; a server store counts as nameable without being
  // contacted.
  if (!store || !store->starts_with(sqlitePrefix)) return true;
  // Joining with an absolute path yields that path alone, so the state folder matters only for
  // relative ones.
  const auto file = configuration.stateDirectory / store->substr(sqlitePrefix.size());
  std::error_code error;
  // A folder can be readable too, hence the second test; the error_code overload makes a failed
  // lookup give false instead of throwing.
  return ::access(file.c_str(), R_OK) == 0 && std::filesystem::is_regular_file(file, error);
}

std::string AgentCloudKitSupport::notSignedText(std::string_view work, const std::string& containerIdentifier) {
  return std::string(work) + " requested but this agent is not signed with " +
         "com.apple.developer.icloud-container-identifiers for " + containerIdentifier;
}

Bytes AgentCloudKitSupport::hexEncoded(std::string_view text) {
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (size_t index = 0; index < text.size(); index += 2) {
    // Checked before the second digit is read: "abc" fails at index 2, where no partner is left.
    if (index + 1 >= text.size()) throw AgentError::invalidValue("--cloudkit-root-content-key-file", std::string(text));
    const int high = hexDigitValue(text[index]);
    const int low = hexDigitValue(text[index + 1]);
    if (high < 0 || low < 0) throw AgentError::invalidValue("--cloudkit-root-content-key-file", std::string(text));
    // The first digit is the high half: "0aFf" gives 10 and 255.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

Bytes AgentCloudKitSupport::readRootContentKey(const std::filesystem::path& file) {
  const std::string contents = WholeFile::read(file);
  const std::string repaired = UnicodeText::wellFormedUtf8(contents);
  // A view into repaired, which must therefore stay alive until the digits are decoded.
  const std::string_view text = trimmed(repaired);
  bool allHex = text.size() == 64;
  for (char digit : text) allHex = allHex && hexDigitValue(digit) >= 0;
  if (allHex) return hexEncoded(text);
  // Returns the untouched contents, not the trimmed text: a raw key may begin or end with a byte
  // that looks like white space, and trimming would shorten it.
  return bytesOf(contents);
}

std::unique_ptr<CloudRecordDatabase> AgentCloudKitSupport::openRecordStore(const AgentConfiguration& configuration) {
  const auto& store = configuration.cloudKitRecordStore;
  if (!store) return std::make_unique<SQLiteRecordStore>(configuration.stateDirectory / "cloudkit-records.sqlite");
  if (store->starts_with(sqlitePrefix)) {
    return std::make_unique<SQLiteRecordStore>(configuration.stateDirectory / store->substr(sqlitePrefix.size()));
  }
  return std::make_unique<PostgreSQLRecordStore>(*store);
}

}  // namespace kestrova
