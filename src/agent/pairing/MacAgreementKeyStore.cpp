/*
 * Loads the agreement key from its JSON file, or generates and stores one when the file's name is
 * free. loadOrCreate makes a key, encodes it and tries to create the file exclusively; the caller
 * that creates it returns its own key, and one that finds the name taken goes on to load, so
 * concurrent starters end up with the same key. Loading rebuilds the key from the private scalar
 * alone and narrows the file's permissions on the way.
 */
#include "agent/pairing/MacAgreementKeyStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "agent/common/AgentError.h"
#include "platform/encoding/Base64.h"
#include "platform/files/ExclusiveFileCreator.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

constexpr std::string_view keyName = "agreement key";

void tightenPermissions(const std::filesystem::path& file) {
  struct stat status{};
  if (::stat(file.c_str(), &status) != 0) return;  // nothing to judge: leave the file as it is
  // Keeps only the group and other bits: 0644 leaves 044, so the file is set to 0600, while 0600
  // or 0400 leaves 0 and is not touched.
  if ((status.st_mode & 077) == 0) return;
  if (::chmod(file.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
  }
}

P256PrivateKey load(const std::filesystem::path& file) {
  const auto record = Json::decode<MacAgreementKeyFile>(WholeFile::read(file), MacAgreementKeyStore::fileFormat());
  const auto scalar = Base64::decode(record.privateKeyBase64);
  if (!scalar) throw AgentError::invalidValue(std::string(keyName), file.string());
  // Tightened before the key is made, so a loose file is fixed even when its key is unusable.
  tightenPermissions(file);
  return P256PrivateKey::fromRawRepresentation(*scalar);
}

bool fileExists(const std::filesystem::path& file) {
  std::error_code error;
  // Looks at the name itself without following a link, so a dangling link counts as taken and ends
  // the loop in loadOrCreate. A status that cannot be read counts as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(file, error));
}

}  // namespace

JsonValue encodeJson(const MacAgreementKeyFile& file, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("schemaVersion", file.schemaVersion)
      .add("algorithm", file.algorithm)
      .add("privateKeyBase64", file.privateKeyBase64)
      .add("publicKeyBase64", file.publicKeyBase64)
      .add("createdAt", file.createdAt)
      .build();
}

MacAgreementKeyFile decodeJson(const JsonReader& reader, JsonTag<MacAgreementKeyFile>) {
  MacAgreementKeyFile file;
  file.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  file.algorithm = reader.decode<std::string>("algorithm");
  file.privateKeyBase64 = reader.decode<std::string>("privateKeyBase64");
  file.publicKeyBase64 = reader.decode<std::string>("publicKeyBase64");
  file.createdAt = reader.decode<Date>("createdAt");
  return file;
}

// Used for both writing and loading, so createdAt is read in the style it was written; changing
// the date style affects files already on disk.
JsonFormat MacAgreementKeyStore::fileFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = true;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

P256PrivateKey MacAgreementKeyStore::loadOrCreate(const std::filesystem::path& file, const Options& options) {
  // A lost race loads the winner's file; the loop ends because a taken name stays taken.
  while (!fileExists(file)) {
    auto key = P256PrivateKey::generate();
    MacAgreementKeyFile record;
    record.algorithm = std::string(MacAgreementKeyFile::algorithmText);
    record.privateKeyBase64 = Base64::encode(key.rawRepresentation());
    record.publicKeyBase64 = Base64::encode(key.publicKey().rawRepresentation());
    record.createdAt = options.clock->now();
    const std::string text = Json::encode(record, fileFormat());

    // A bare file name has an empty parent path and needs no folder.
    if (!file.parent_path().empty()) FolderMaker::createWithParents(file.parent_path(), 0700);
    try {
      if (ExclusiveFileCreator::create(file, text, 0600, options.beforeLink) ==
          ExclusiveFileCreator::Outcome::created) {
        return key;
      }
    } catch (const ExclusiveFileCreator::TemporaryFileFailure& failure) {
      // Only a temporary file's failure is translated, naming that file; other exceptions pass to
      // the caller unchanged.
      throw AgentError::invalidValue(std::string(keyName), failure.temporaryFile.string());
    }
  }
  return load(file);
}

}  // namespace kestrova
