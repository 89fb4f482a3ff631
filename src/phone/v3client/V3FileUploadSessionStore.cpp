/*
 * Keeps upload session records on disk and treats a record that cannot be read or written as an
 * absent one, not as an error. load, save and remove each hold the store's one mutex throughout
 * and find the file through fileFor, so calls on the same store never interleave.
 */
#include "phone/v3client/V3FileUploadSessionStore.h"

#include <chrono>
#include <system_error>

#include "core/v3/V3Protocol.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"

namespace kestrova {

V3FileUploadSessionStore::V3FileUploadSessionStore(std::filesystem::path directory, std::function<Date()> now)
    : directory_(std::move(directory)), now_(std::move(now)) {}

std::filesystem::path V3FileUploadSessionStore::fileFor(const std::string& key) const {
  const auto digest = Sha256::hash(std::string_view(key));
  return directory_ / ("v3-" + Hex::encode(ByteView(digest.data(), 20)) + ".json");
}

std::optional<V3UploadSessionState> V3FileUploadSessionStore::load(const std::string& key) {
  std::lock_guard lock(lock_);
  const auto file = fileFor(key);
  std::optional<V3UploadSessionState> state;
  try {
    const auto text = WholeFile::readIfExists(file);
    if (!text) return std::nullopt;
    state = V3Protocol::decode<V3UploadSessionState>(bytesOf(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Two keys whose names share 20 digest bytes: the file is the other key's.
  if (state->key != key) return std::nullopt;
  // At 86,399 seconds the record is still returned; at exactly 86,400 its file is deleted. A
  // failed delete changes nothing for the caller, who gets nothing either way.
  const auto age = std::chrono::duration<double>(now_() - state->updatedAt).count();
  if (age < maximumAge) return state;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return std::nullopt;
}

void V3FileUploadSessionStore::save(const V3UploadSessionState& state) {
  std::lock_guard lock(lock_);
  // An error here needs no check: without the folder the write below fails too, and that failure
  // is caught.
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
  try {
    AtomicFile::write(fileFor(state.key), ByteView(V3Protocol::encode(state)), 0600);
  } catch (const std::exception&) {
    // An unsaved record only means a later call starts the upload again.
  }
}

void V3FileUploadSessionStore::remove(const std::string& key) {
  std::lock_guard lock(lock_);
  std::error_code ignored;
  std::filesystem::remove(fileFor(key), ignored);
}

}  // namespace kestrova
