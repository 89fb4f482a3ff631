#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// One served folder of roots.json: its path and, normally, the standard base64 of a bookmark that
// lets the agent open it again.
//
// Decoding accepts two older forms: a bare string is a path without bookmark, and an object may
// carry the bookmark under "bookmarkDataBase64" (used only when "securityScopedBookmarkDataBase64"
// is missing or null). Encoding writes only "path" and "securityScopedBookmarkDataBase64", so the
// first write converts an older file. Any other value (number, list, null) fails the document.
struct SelectedRootEntry {
  std::string path;
  std::optional<std::string> securityScopedBookmarkDataBase64;

  // The entry's identity: the path resolved against the current directory, with "." and ".."
  // segments resolved and no trailing "/", compared as text.
  std::string standardizedPath() const;

  friend bool operator==(const SelectedRootEntry&, const SelectedRootEntry&) = default;
};

// The standardized form of any folder path (see SelectedRootEntry::standardizedPath).
std::string standardizedFolderPath(std::string_view path);

// roots.json: {"roots": [...]}. "roots" is required and must be a list (it may be empty); other
// keys are ignored. Written pretty-printed with sorted keys and replaced atomically.
struct SelectedRoots {
  std::vector<SelectedRootEntry> roots;

  // A missing file is an empty list. A file that cannot be read or decoded throws
  // (std::system_error, or JsonError whose description names the file).
  static SelectedRoots read(const std::filesystem::path& file);

  // Creates the file's folder with its ancestors, then replaces the file atomically (mode 0600).
  // Throws std::system_error.
  void write(const std::filesystem::path& file) const;

  // The list after authorizing `entry`: it comes first, every earlier entry with the same
  // standardized path is dropped (with `replaceAll`, every earlier entry), the rest keep their order.
  SelectedRoots authorizing(SelectedRootEntry entry, bool replaceAll) const;

  friend bool operator==(const SelectedRoots&, const SelectedRoots&) = default;
};

JsonValue encodeJson(const SelectedRootEntry& entry, const JsonFormat& format);
SelectedRootEntry decodeJson(const JsonReader& reader, JsonTag<SelectedRootEntry>);
JsonValue encodeJson(const SelectedRoots& roots, const JsonFormat& format);
SelectedRoots decodeJson(const JsonReader& reader, JsonTag<SelectedRoots>);

}  // namespace kestrova
