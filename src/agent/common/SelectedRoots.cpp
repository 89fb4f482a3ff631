/*
 * Loads the list of served folders from a JSON file, builds changed copies of it and stores it
 * again. authorizing returns a new list and touches neither the original nor the disk, so a change
 * lasts only once write is called on the result. Entries are matched by their standardized path,
 * while the path text as given is what gets stored.
 */
#include "agent/common/SelectedRoots.h"

#include "agent/common/AgentDocumentFormat.h"
#include "platform/files/WholeFile.h"
#include "platform/files/AtomicFile.h"
#include "platform/json/Json.h"

namespace kestrova {

std::string standardizedFolderPath(std::string_view path) {
  std::filesystem::path absolute = std::filesystem::path(path);
  if (absolute.is_relative()) absolute = std::filesystem::current_path() / absolute;
  // Works on the text alone, so links are not followed and the folder need not exist.
  // "/srv/a/../b/" becomes "/srv/b/", and the loop then drops the last slash; the size check keeps
  // "/" itself.
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string SelectedRootEntry::standardizedPath() const { return standardizedFolderPath(path); }

JsonValue encodeJson(const SelectedRootEntry& entry, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("path", entry.path)
      .addIfPresent("securityScopedBookmarkDataBase64", entry.securityScopedBookmarkDataBase64)
      .build();
}

SelectedRootEntry decodeJson(const JsonReader& reader, JsonTag<SelectedRootEntry>) {
  // The string form returns before the check below, which lets only objects through.
  if (reader.value().type() == JsonValue::Type::string) return SelectedRootEntry{reader.get<std::string>(), std::nullopt};
  reader.expect(JsonValue::Type::object, "an object or a string");
  SelectedRootEntry entry;
  entry.path = reader.decode<std::string>("path");
  entry.securityScopedBookmarkDataBase64 = reader.decodeIfPresent<std::string>("securityScopedBookmarkDataBase64");
  if (!entry.securityScopedBookmarkDataBase64) {
    entry.securityScopedBookmarkDataBase64 = reader.decodeIfPresent<std::string>("bookmarkDataBase64");
  }
  return entry;
}

JsonValue encodeJson(const SelectedRoots& roots, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("roots", roots.roots).build();
}

SelectedRoots decodeJson(const JsonReader& reader, JsonTag<SelectedRoots>) {
  return SelectedRoots{reader.decode<std::vector<SelectedRootEntry>>("roots")};
}

SelectedRoots SelectedRoots::read(const std::filesystem::path& file) {
  const auto text = WholeFile::readIfExists(file);
  if (!text) return SelectedRoots{};
  try {
    return Json::decode<SelectedRoots>(*text, agentDocumentFormat());
  } catch (const JsonError& failure) {
    // Kind and coding path are passed on unchanged; only the description gains the file name.
    throw JsonError(failure.kind(), failure.codingPath(), failure.description() + " (in " + file.string() + ")");
  }
}

void SelectedRoots::write(const std::filesystem::path& file) const {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  AtomicFile::write(file, Json::encode(*this, agentDocumentFormat()), 0600);
}

SelectedRoots SelectedRoots::authorizing(SelectedRootEntry entry, bool replaceAll) const {
  SelectedRoots result;
  // Taken first because the next line moves the entry away.
  const std::string identity = entry.standardizedPath();
  result.roots.push_back(std::move(entry));
  if (replaceAll) return result;
  for (const auto& existing : roots) {
    if (existing.standardizedPath() != identity) result.roots.push_back(existing);
  }
  return result;
}

}  // namespace kestrova
