#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The shape of a request path among the legacy file routes, as far as body handling cares.
enum class LanFileRouteShape {
  other,
  fileContent,   // /kestrova/v1/files/<item>/content
  uploadChunks,  // a replace-upload or create-upload path ending in "chunks"
  createFile,    // /kestrova/v1/items/<parent>/children/<name>/content (a file, not a folder)
};

// "/kestrova/v1/files/<item>/content/uploads/<upload>/<action>"
struct LanReplaceUploadPath {
  std::string itemID;
  std::string uploadID;
  std::string action;
  friend bool operator==(const LanReplaceUploadPath&, const LanReplaceUploadPath&) = default;
};

// "/kestrova/v1/items/<parent>/children/<name>/content/uploads/<upload>/<action>"; always a file.
struct LanCreateUploadPath {
  std::string parentID;
  std::string name;  // may be empty: the commit judges names
  std::string uploadID;
  std::string action;
  friend bool operator==(const LanCreateUploadPath&, const LanCreateUploadPath&) = default;
};

enum class LanCreatedItemKind { file, folder };

// "/kestrova/v1/items/<parent>/children/<name>/content" (a file) or ".../folder".
struct LanCreatePath {
  std::string parentID;
  std::string name;  // may be empty: the create handler judges names
  LanCreatedItemKind kind = LanCreatedItemKind::file;
  friend bool operator==(const LanCreatePath&, const LanCreatePath&) = default;
};

// The matchers of the legacy file routes. Each takes a request path without its query, still
// percent-encoded, splits it at every "/" keeping empty pieces, compares the fixed pieces exactly
// and answers nothing unless the whole path has the shape. Identifier pieces are percent-decoded;
// a piece whose decoding fails (a bad escape, or bytes that are not UTF-8) never matches, and "+"
// stays a plus. Item and parent identifiers and upload identifiers are checked here, where a
// request first names them, on every route alike (status and chunks included, which use only the
// upload): a path with a bad one matches no route.
struct LanFileRoutePaths {
  // "/kestrova/v1/files/<id>/content": the text between prefix and suffix, decoded, a valid item
  // identifier.
  static std::optional<std::string> itemIDForContentPath(std::string_view path);
  // "/kestrova/v1/items/<id>": everything after the prefix under the same rule.
  static std::optional<std::string> itemIDForItemPath(std::string_view path);
  // The upload of ".../files/<item>/content/uploads/<upload>" (8 pieces) or
  // ".../items/<parent>/children/<name>/content/uploads/<upload>" (10 pieces); the item or parent
  // must be a valid item identifier and the name must decode.
  static std::optional<std::string> uploadStatusUploadID(std::string_view path);
  // The item must be a valid item identifier, the upload a valid upload identifier.
  static std::optional<LanReplaceUploadPath> replaceUploadPathComponents(std::string_view path, std::string_view action);
  // The parent must be a valid item identifier, the name must decode (the commit judges names),
  // the upload must be valid.
  static std::optional<LanCreateUploadPath> createUploadPathComponents(std::string_view path, std::string_view action);
  static std::optional<LanCreatePath> createPathComponents(std::string_view path);

  // A decoded item or parent identifier: not empty, not "." or "..", without "/" and without
  // control characters (U+0000...U+001F, U+007F). The agent's own identifiers are far narrower;
  // this only keeps out what could ever be taken for a path or a line.
  static bool isValidItemID(std::string_view text);
  // 1 to 128 characters, each A-Z, a-z, 0-9, ".", "_" or "-".
  static bool isValidUploadID(std::string_view text);
  // Strict percent-decoding as described above.
  static std::optional<std::string> percentDecoded(std::string_view text);

  // The shape the request engine asks about before it reads a body.
  static LanFileRouteShape shape(std::string_view path);
};

}  // namespace kestrova
