/*
 * Keeps one P-256 private key in a JSON file and hands back the same key on each later call.
 * loadOrCreate looks for the name and goes either to load, which decodes the file and narrows its
 * mode, or to create, which writes a complete temporary file and then hard-links it to the final
 * name. When the link finds the name taken, create goes back to loadOrCreate, so the key already
 * on disk wins over the one just generated.
 */
#include "core/transport/MacIdentityKeyStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/transport/MacIdentityKeyStoreError.h"
#include "core/transport/DirectMacIdentity.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Uuid.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

constexpr std::string_view keyName = "identity key";

// The prime of the P-256 field, big-endian.
constexpr std::array<std::uint8_t, 32> fieldPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A key is compact-representable when its Y is the smaller of Y and p - Y: then X alone names the
// point, and a phone may keep the key in its 32-byte compact form.
bool isCompactRepresentable(const Bytes& rawPublicKey) {
  // Computes p - Y by long subtraction from the last byte to the first, as both numbers are
  // big-endian. Y fills bytes 32 to 63 of the raw key.
  std::array<std::uint8_t, 32> negatedY{};
  int borrow = 0;
  for (int index = 31; index >= 0; --index) {
    int difference = fieldPrime[index] - rawPublicKey[32 + index] - borrow;
    borrow = difference < 0 ? 1 : 0;
    // Adding 256 brings a negative difference back into byte range: prime byte 0x00 minus Y byte
    // 0x10 gives -16, stored as 240 with a borrow of 1 for the next byte to the left.
    negatedY[index] = static_cast<std::uint8_t>(difference + (borrow ? 256 : 0));
  }
  // Comparing big-endian bytes in order compares the numbers, so this is true when Y is not
  // greater than p - Y.
  return !std::lexicographical_compare(negatedY.begin(), negatedY.end(), rawPublicKey.begin() + 32, rawPublicKey.end());
}

// A point and its negation share X and have Y and p - Y, so one of the two qualifies and the loop
// needs about two rounds on average.
P256PrivateKey compactRepresentableKey() {
  while (true) {
    auto key = P256PrivateKey::generate();
    if (isCompactRepresentable(key.publicKey().rawRepresentation())) return key;
  }
}

// Mode 0644 has 044 left under the mask and becomes 0600; 0600 or 0400 leaves zero and stays
// untouched.
void tightenPermissions(const std::filesystem::path& file) {
  struct stat status{};
  if (::stat(file.c_str(), &status) != 0) return;  // nothing to judge: leave the file as it is
  if ((status.st_mode & 077) == 0) return;
  if (::chmod(file.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
  }
}

// write() may take only part of the text, so the loop drops what was accepted and goes on. An
// interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
// spinning.
bool writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // The bytes are synced before the caller links the file, so the final name is not given to
  // content still waiting to be written.
  return ::fsync(fd) == 0;
}

}  // namespace

JsonValue encodeJson(const MacIdentityKeyFile& file, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("schemaVersion", file.schemaVersion)
      .add("algorithm", file.algorithm)
      .add("privateKeyBase64", file.privateKeyBase64)
      .add("publicKeyBase64", file.publicKeyBase64)
      .add("keyID", file.keyID)
      .add("createdAt", file.createdAt)
      .build();
}

MacIdentityKeyFile decodeJson(const JsonReader& reader, JsonTag<MacIdentityKeyFile>) {
  MacIdentityKeyFile file;
  file.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  file.algorithm = reader.decode<std::string>("algorithm");
  file.privateKeyBase64 = reader.decode<std::string>("privateKeyBase64");
  file.publicKeyBase64 = reader.decode<std::string>("publicKeyBase64");
  file.keyID = reader.decode<std::string>("keyID");
  file.createdAt = reader.decode<Date>("createdAt");
  return file;
}

// Reading and writing share this format, so a change of date style here also affects how existing
// files are read.
JsonFormat MacIdentityKeyStore::fileFormat() {
  JsonFormat format;
  format.dates = JsonDateStyle::iso8601;
  format.pretty = true;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

P256PrivateKey MacIdentityKeyStore::loadOrCreate(const std::filesystem::path& file, const Options& options) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as existing and goes to load
  // instead of being treated as a first run. A status that cannot be read counts as absent; create
  // then still depends on link() to refuse a taken name.
  const auto status = std::filesystem::symlink_status(file, error);
  if (std::filesystem::exists(status)) return load(file);
  return create(file, options);
}

P256PrivateKey MacIdentityKeyStore::load(const std::filesystem::path& file) {
  const auto record = Json::decode<MacIdentityKeyFile>(WholeFile::read(file), fileFormat());
  const auto scalar = Base64::decode(record.privateKeyBase64);
  if (!scalar) throw MacIdentityKeyStoreError::invalidValue(std::string(keyName), file.string());
  auto key = P256PrivateKey::fromRawRepresentation(*scalar);
  // Comes last, so a file whose key cannot be read reports that error and keeps its mode.
  tightenPermissions(file);
  return key;
}

P256PrivateKey MacIdentityKeyStore::create(const std::filesystem::path& file, const Options& options) {
  auto key = compactRepresentableKey();
  const Bytes publicKey = key.publicKey().rawRepresentation();
  MacIdentityKeyFile record;
  record.schemaVersion = 1;
  record.algorithm = std::string(MacIdentityKeyFile::algorithmText);
  record.privateKeyBase64 = Base64::encode(key.rawRepresentation());
  record.publicKeyBase64 = Base64::encode(publicKey);
  record.keyID = DirectMacIdentity::keyID(publicKey);
  record.createdAt = options.clock->now();
  // The text is complete before the disk is touched, so a failure to encode leaves no folder or
  // temporary file behind.
  const std::string text = Json::encode(record, fileFormat());

  const auto folder = file.parent_path();
  // A bare file name has an empty parent; the temporary path is then relative too.
  if (!folder.empty()) FolderMaker::createWithParents(folder, 0700);

  // The temporary file sits in the target's own folder because a hard link cannot cross file
  // systems.
  const auto temporary = folder / ("." + file.filename().string() + "." + Uuid::random().uuidString() + ".tmp");
  {
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw MacIdentityKeyStoreError::invalidValue(std::string(keyName), temporary.string());
    // The umask may have cut the mode further; the file is the owner's alone either way.
    if (::fchmod(fd.get(), 0600) != 0 || !writeWhole(fd.get(), text)) {
      ::unlink(temporary.c_str());
      throw MacIdentityKeyStoreError::invalidValue(std::string(keyName), temporary.string());
    }
  }
  if (options.beforeLink) options.beforeLink(temporary);

  // link() refuses an existing name, so the file appears whole, already 0600, or not at all.
  const int linkResult = ::link(temporary.c_str(), file.c_str());
  // Saved at once, since the unlink below may overwrite errno.
  const int linkError = linkResult == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (linkResult == 0) return key;

  std::error_code statusError;
  // The name is looked up again because the other file may have vanished since the link failed; in
  // that case the EEXIST is thrown below.
  if (linkError == EEXIST && std::filesystem::exists(std::filesystem::symlink_status(file, statusError))) {
    return loadOrCreate(file, options);  // another creator won: use its key
  }
  throw std::system_error(linkError > 0 ? linkError : EIO, std::generic_category(), "link " + file.string());
}

}  // namespace kestrova
