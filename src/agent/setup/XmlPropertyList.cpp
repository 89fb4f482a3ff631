/*
 * Reads an XML property list into a tree of values with a small recursive-descent parser. One
 * cursor moves forward through the text: `document` skips the prologue and takes the first tag,
 * `valueOf` reads the value that tag opens and calls itself for nested ones, and the text reader
 * decodes entities and CDATA on the way. Failure anywhere travels up as an empty result, so no
 * partial tree is returned. Lookup by key works on the finished tree.
 */
#include "agent/setup/XmlPropertyList.h"

#include <cstdint>

#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Each nested array or dictionary costs one recursive call, so this bounds the stack a document
// can use. The outermost value has depth 0; depth 256 is still read, 257 fails.
constexpr int kMaximumDepth = 256;

struct Tag {
  std::string name;
  bool closing = false;      // </name>
  bool selfClosing = false;  // <name/>
};

// Each reading step begins at `position_` and, on success, leaves it just past what it consumed.
// After a failure the cursor may stand anywhere, so a caller has to give up rather than try
// another reading.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<XmlPropertyList> document() {
    // A UTF-8 byte order mark is skipped, since the tag reader expects "<" first.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") position_ = 3;
    if (!skipMisc()) return std::nullopt;
    auto root = tag();
    if (!root || root->closing) return std::nullopt;
    std::optional<XmlPropertyList> value;
    if (root->name == "plist") {
      if (root->selfClosing) return std::nullopt;
      if (!skipMisc()) return std::nullopt;
      auto inner = tag();
      if (!inner || inner->closing) return std::nullopt;
      value = valueOf(*inner, 0);
      // Exactly one value is allowed: a second one stands where the closing tag is expected and
      // fails the parse.
      if (!value || !skipMisc() || !expectClosing("plist")) return std::nullopt;
    } else {
      value = valueOf(*root, 0);
      if (!value) return std::nullopt;
    }
    if (!skipMisc() || position_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool atEnd() const { return position_ >= text_.size(); }
  // `substr` throws when its start lies past the end, so `position_` must never exceed the text's
  // size. Near the end it returns a shorter piece, which simply does not match.
  bool startsWith(std::string_view prefix) const { return text_.substr(position_, prefix.size()) == prefix; }

  void skipSpace() {
    while (!atEnd() && (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n' ||
                        text_[position_] == '\r')) {
      ++position_;
    }
  }

  bool skipPast(std::string_view terminator) {
    const size_t found = text_.find(terminator, position_);
    if (found == std::string_view::npos) return false;
    position_ = found + terminator.size();
    return true;
  }

  // White space, comments, processing instructions and a DOCTYPE (with an internal subset).
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<!DOCTYPE")) {
        // Declarations in the internal subset contain ">" of their own, as in `<!DOCTYPE plist
        // [<!ENTITY a "b">]>`. Only a ">" outside the brackets ends the DOCTYPE.
        int brackets = 0;
        for (++position_;; ++position_) {
          if (atEnd()) return false;
          const char c = text_[position_];
          if (c == '[') ++brackets;
          if (c == ']') --brackets;
          if (c == '>' && brackets <= 0) break;
        }
        ++position_;
      } else {
        return true;
      }
    }
  }

  static bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
  }

  // The cursor must be exactly on "<". Comments and processing instructions fail here because "!"
  // and "?" are no name characters, so callers run `skipMisc` first wherever those are allowed.
  std::optional<Tag> tag() {
    if (!startsWith("<")) return std::nullopt;
    ++position_;
    Tag result;
    if (startsWith("/")) {
      result.closing = true;
      ++position_;
    }
    const size_t nameStart = position_;
    while (!atEnd() && isNameChar(text_[position_])) ++position_;
    if (position_ == nameStart) return std::nullopt;
    result.name = std::string(text_.substr(nameStart, position_ - nameStart));
    // Attributes are skipped; quoted values may hold '>' and '/'.
    char quote = 0;
    for (; !atEnd(); ++position_) {
      const char c = text_[position_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // In `<array/>` the name stops at "/", which the loop passes before it meets ">". In `<a
        // b="x/">` the character before ">" is the quote, so the tag stays open.
        result.selfClosing = position_ > nameStart && text_[position_ - 1] == '/';
        ++position_;
        if (result.closing && result.selfClosing) return std::nullopt;
        return result;
      }
    }
    return std::nullopt;
  }

  bool expectClosing(std::string_view name) {
    const auto closing = tag();
    return closing && closing->closing && closing->name == name;
  }

  // Decodes the reference whose "&" is under the cursor and appends it to `out`. Only the five
  // predefined names and numeric references are known; a name declared in a DOCTYPE fails.
  bool entity(std::string& out) {
    const size_t end = text_.find(';', position_);
    // The distance from "&" to ";" may be at most 12, which leaves 11 characters for the name.
    if (end == std::string_view::npos || end - position_ > 12) return false;
    const std::string_view name = text_.substr(position_ + 1, end - position_ - 1);
    position_ = end + 1;
    if (name == "lt") return out += '<', true;
    if (name == "gt") return out += '>', true;
    if (name == "amp") return out += '&', true;
    if (name == "quot") return out += '"', true;
    if (name == "apos") return out += '\'', true;
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t scalar = 0;
    for (char c : digits) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      // For "&#x41;" the digits give 4, then 4 * 16 + 1 = 65, the letter "A".
      scalar = scalar * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      // Checked after each digit, so the next multiplication cannot overflow 32 bits however many
      // digits follow.
      if (scalar > 0x10FFFF) return false;
    }
    // Zero and the surrogates D800 to DFFF are not characters XML allows.
    if (scalar == 0 || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
    UnicodeText::appendUtf8(out, scalar);
    return true;
  }

  // The character data up to the closing tag `name`, which is consumed.
  std::optional<std::string> textUntilClosing(std::string_view name) {
    std::string out;
    for (;;) {
      if (atEnd()) return std::nullopt;
      // CDATA and comments begin with "<" too, so both have to be tested before the general tag
      // case.
      if (startsWith("<![CDATA[")) {
        position_ += 9;
        const size_t end = text_.find("]]>", position_);
        if (end == std::string_view::npos) return std::nullopt;
        // Copied as it stands: "&amp;" inside CDATA remains five characters.
        out.append(text_.substr(position_, end - position_));
        position_ = end + 3;
      } else if (startsWith("<!--")) {
        // A comment leaves no trace, so "a<!--x-->b" reads as "ab".
        if (!skipPast("-->")) return std::nullopt;
      } else if (startsWith("<")) {
        // Any tag other than the matching closing one, a child element included, makes the text
        // malformed.
        if (!expectClosing(name)) return std::nullopt;
        return out;
      } else if (text_[position_] == '&') {
        if (!entity(out)) return std::nullopt;
      } else {
        out += text_[position_++];
      }
    }
  }

  // Expects the opening tag to be consumed already and consumes everything through the matching
  // closing tag; a self-closing tag has nothing more to read.
  std::optional<XmlPropertyList> valueOf(const Tag& open, int depth) {
    if (depth > kMaximumDepth) return std::nullopt;
    XmlPropertyList value;
    if (open.name == "string" || open.name == "integer" || open.name == "real" || open.name == "date" ||
        open.name == "data") {
      // Numbers, dates and data are not checked for form, so a caller that needs one has to
      // validate `text` itself.
      value.kind = open.name == "string" ? XmlPropertyList::Kind::string : XmlPropertyList::Kind::other;
      if (open.selfClosing) return value;
      auto text = textUntilClosing(open.name);
      if (!text) return std::nullopt;
      value.text = std::move(*text);
      return value;
    }
    if (open.name == "true" || open.name == "false") {
      // The element's name becomes the text, which is how a caller tells the two Booleans apart.
      value.text = open.name;
      if (!open.selfClosing && !expectClosing(open.name)) return std::nullopt;
      return value;
    }
    if (open.name == "array") {
      value.kind = XmlPropertyList::Kind::array;
      if (open.selfClosing) return value;
      for (;;) {
        if (!skipMisc()) return std::nullopt;
        auto next = tag();
        if (!next) return std::nullopt;
        if (next->closing) {
          if (next->name != "array") return std::nullopt;
          return value;
        }
        auto element = valueOf(*next, depth + 1);
        if (!element) return std::nullopt;
        value.elements.push_back(std::move(*element));
      }
    }
    if (open.name == "dict") {
      value.kind = XmlPropertyList::Kind::dictionary;
      if (open.selfClosing) return value;
      for (;;) {
        if (!skipMisc()) return std::nullopt;
        auto next = tag();
        if (!next) return std::nullopt;
        if (next->closing) {
          if (next->name != "dict") return std::nullopt;
          return value;
        }
        if (next->name != "key") return std::nullopt;
        std::string key;
        // `<key/>` is accepted as an empty key.
        if (!next->selfClosing) {
          auto text = textUntilClosing("key");
          if (!text) return std::nullopt;
          key = std::move(*text);
        }
        if (!skipMisc()) return std::nullopt;
        auto valueTag = tag();
        // A closing tag here means a key without a value, which fails the document.
        if (!valueTag || valueTag->closing) return std::nullopt;
        auto member = valueOf(*valueTag, depth + 1);
        if (!member) return std::nullopt;
        // Repeated keys are all stored; `find` settles which one counts.
        value.members.emplace_back(std::move(key), std::move(*member));
      }
    }
    // An unknown element name fails the whole document instead of being skipped.
    return std::nullopt;
  }

  std::string_view text_;
  size_t position_ = 0;
};

}  // namespace

const XmlPropertyList* XmlPropertyList::find(std::string_view key) const {
  const XmlPropertyList* found = nullptr;
  for (const auto& [name, value] : members) {
    // The loop runs on after a match so that the last of several equal keys wins. The pointer
    // leads into `members` and holds only while that vector is neither changed nor destroyed.
    if (name == key) found = &value;
  }
  return found;
}

// The parser only views `document`, while the returned tree owns its texts, so the input may go
// away afterwards.
std::optional<XmlPropertyList> XmlPropertyList::parse(std::string_view document) { return Parser(document).document(); }

}  // namespace kestrova
