#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// The system's one form of a content hash, for the phone's uploads and the agent's snapshot scan and
// upload commits alike, so both sides write the same text for the same bytes; and the identifier
// under which an upload of one content to one target is resumed.
struct DirectLanContentHash {
  // Fixed for good: changing it would orphan every interrupted upload's session on both sides.
  static constexpr std::string_view uploadIdentifierLabel = "kestrova-upload-id";
  static_assert(uploadIdentifierLabel.size() == 18);

  // 64 lower-case hex digits of the SHA-256 of the file's bytes, read in 1 MiB pieces (constant
  // memory). Throws std::system_error when the file cannot be opened or read.
  static std::string sha256Hex(const std::filesystem::path& file);

  // The file's size in bytes. Throws std::system_error when its status cannot be read.
  static std::int64_t fileSize(const std::filesystem::path& file);

  // "u-" and the first 40 hex digits of the SHA-256 of: label US target US totalBytes (decimal) US
  // contentHash, US being U+001F. Depends on nothing else, so every process and every restart
  // derives the same identifier for the same upload. Letters, digits and "-" only.
  static std::string resumableUploadID(std::string_view target, std::int64_t totalBytes, std::string_view contentHash);
};

}  // namespace kestrova
