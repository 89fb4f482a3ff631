/*
 * Recognises request paths of the legacy file routes and extracts their identifiers and names,
 * keeping no state between calls. The two matchers for one item identifier cut a fixed prefix, and
 * for content a suffix, off the text; the rest split the path into pieces and pick them by
 * position. Splitting comes before decoding, so an escaped slash ("%2F") cannot shift the
 * positions: it appears only inside a decoded piece, where the identifier rules refuse it. shape()
 * runs these same matchers to sort a path by kind.
 */
#include "agent/files/LanFileRoutePaths.h"

#include <algorithm>
#include <vector>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// The views point into the caller's text and must not outlive it. "/a//b" gives "", "a", "", "b":
// the leading slash is why callers expect piece 0 to be empty.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      result.push_back(path.substr(start));
      return result;
    }
    result.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Indexes without a bounds check, so callers must test the number of pieces first in the same
// condition.
bool hasFixedPieces(const std::vector<std::string_view>& parts,
                    std::initializer_list<std::pair<std::size_t, std::string_view>> fixed) {
  for (const auto& [index, text] : fixed) {
    if (parts[index] != text) return false;
  }
  return true;
}

// The rule is applied to the decoded text, so "%2E%2E" is refused just as ".." is.
std::optional<std::string> identifierPiece(std::string_view piece) {
  auto decoded = LanFileRoutePaths::percentDecoded(piece);
  if (!decoded || !LanFileRoutePaths::isValidItemID(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> uploadPiece(std::string_view piece) {
  auto decoded = LanFileRoutePaths::percentDecoded(piece);
  if (!decoded || !LanFileRoutePaths::isValidUploadID(*decoded)) return std::nullopt;
  return decoded;
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> LanFileRoutePaths::percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '%') {
      decoded.push_back(text[index]);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails at index 0 (0 + 2 >= 2), while "%41" has
    // size 3 and passes.
    if (index + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[index + 1]);
    const int low = hexValue(text[index + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    index += 2;
  }
  // Checked on the whole result, since one character can span several escapes: "%C3%A9" is well
  // formed, "%C3" alone is not.
  if (!UnicodeText::isWellFormedUtf8(decoded)) return std::nullopt;
  return decoded;
}

bool LanFileRoutePaths::isValidItemID(std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) return false;
  // Decoded pieces are well-formed UTF-8, so a byte below 0x80 is a whole scalar.
  return std::none_of(text.begin(), text.end(), [](char byte) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // below 0x20 and every non-ASCII identifier would be refused.
    const auto value = static_cast<unsigned char>(byte);
    return value < 0x20 || value == 0x7F;
  });
}

// LanFileUploads appends ".part" to this text to name the staged file. Without a slash in the
// allowed set the result stays a single name; even ".." becomes "...part".
bool LanFileRoutePaths::isValidUploadID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char character : text) {
    const bool allowed = (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
                         (character >= '0' && character <= '9') || character == '.' || character == '_' ||
                         character == '-';
    if (!allowed) return false;
  }
  return true;
}

std::optional<std::string> LanFileRoutePaths::itemIDForContentPath(std::string_view path) {
  constexpr std::string_view prefix = "/kestrova/v1/files/";
  constexpr std::string_view suffix = "/content";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  // Prefix and suffix can share a slash: "/kestrova/v1/files/content" passes both tests with 26
  // characters, but 19 + 8 = 27 are needed. Without this check the length below would wrap around
  // and "content" would be taken for the identifier.
  if (path.size() < prefix.size() + suffix.size()) return std::nullopt;
  return identifierPiece(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

std::optional<std::string> LanFileRoutePaths::itemIDForItemPath(std::string_view path) {
  constexpr std::string_view prefix = "/kestrova/v1/items/";
  if (!path.starts_with(prefix)) return std::nullopt;
  // A longer path such as "<id>/children/..." leaves a slash in the remainder, which the
  // identifier rule refuses.
  return identifierPiece(path.substr(prefix.size()));
}

std::optional<std::string> LanFileRoutePaths::uploadStatusUploadID(std::string_view path) {
  const auto parts = pieces(path);
  if (parts.size() == 8 &&
      hasFixedPieces(parts, {{0, ""}, {1, "kestrova"}, {2, "v1"}, {3, "files"}, {5, "content"}, {6, "uploads"}})) {
    return identifierPiece(parts[4]) ? uploadPiece(parts[7]) : std::nullopt;
  }
  if (parts.size() == 10 && hasFixedPieces(parts, {{0, ""}, {1, "kestrova"}, {2, "v1"}, {3, "items"}, {5, "children"},
                                                   {7, "content"}, {8, "uploads"}})) {
    // Tests only that the name decodes, not that it has any text, so an empty name still matches.
    return identifierPiece(parts[4]) && percentDecoded(parts[6]) ? uploadPiece(parts[9]) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<LanReplaceUploadPath> LanFileRoutePaths::replaceUploadPathComponents(std::string_view path,
                                                                                    std::string_view action) {
  const auto parts = pieces(path);
  // The size test must stay first, because it guards parts[8]. The action is compared undecoded,
  // so an escaped spelling of it does not match.
  if (parts.size() != 9 || parts[8] != action ||
      !hasFixedPieces(parts, {{0, ""}, {1, "kestrova"}, {2, "v1"}, {3, "files"}, {5, "content"}, {6, "uploads"}})) {
    return std::nullopt;
  }
  auto itemID = identifierPiece(parts[4]);
  auto uploadID = uploadPiece(parts[7]);
  if (!itemID || !uploadID) return std::nullopt;
  return LanReplaceUploadPath{std::move(*itemID), std::move(*uploadID), std::string(action)};
}

std::optional<LanCreateUploadPath> LanFileRoutePaths::createUploadPathComponents(std::string_view path,
                                                                                  std::string_view action) {
  const auto parts = pieces(path);
  if (parts.size() != 11 || parts[10] != action ||
      !hasFixedPieces(parts, {{0, ""}, {1, "kestrova"}, {2, "v1"}, {3, "items"}, {5, "children"}, {7, "content"},
                              {8, "uploads"}})) {
    return std::nullopt;
  }
  auto parentID = identifierPiece(parts[4]);
  auto name = percentDecoded(parts[6]);
  auto uploadID = uploadPiece(parts[9]);
  // An empty name passes, and a decoded one may contain a slash ("a%2Fb" becomes "a/b"); it is
  // handed on unjudged.
  if (!parentID || !name || !uploadID) return std::nullopt;
  return LanCreateUploadPath{std::move(*parentID), std::move(*name), std::move(*uploadID), std::string(action)};
}

std::optional<LanCreatePath> LanFileRoutePaths::createPathComponents(std::string_view path) {
  const auto parts = pieces(path);
  // An upload status path under "files" also has eight pieces; piece 3 tells the two apart.
  if (parts.size() != 8 || !hasFixedPieces(parts, {{0, ""}, {1, "kestrova"}, {2, "v1"}, {3, "items"}, {5, "children"}})) {
    return std::nullopt;
  }
  LanCreatedItemKind kind;
  if (parts[7] == "content") {
    kind = LanCreatedItemKind::file;
  } else if (parts[7] == "folder") {
    kind = LanCreatedItemKind::folder;
  } else {
    return std::nullopt;
  }
  auto parentID = identifierPiece(parts[4]);
  auto name = percentDecoded(parts[6]);
  if (!parentID || !name) return std::nullopt;
  return LanCreatePath{std::move(*parentID), std::move(*name), kind};
}

LanFileRouteShape LanFileRoutePaths::shape(std::string_view path) {
  // The order of these tests does not affect the answer: the shapes have 9 or 11, 6 and 8 pieces,
  // so no path fits two of them.
  if (replaceUploadPathComponents(path, "chunks") || createUploadPathComponents(path, "chunks")) {
    return LanFileRouteShape::uploadChunks;
  }
  if (itemIDForContentPath(path)) return LanFileRouteShape::fileContent;
  const auto create = createPathComponents(path);
  // Folder paths satisfy the same matcher, so the kind is tested to let them fall through to
  // other.
  if (create && create->kind == LanCreatedItemKind::file) return LanFileRouteShape::createFile;
  return LanFileRouteShape::other;
}

}  // namespace kestrova
