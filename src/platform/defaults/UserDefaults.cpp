/*
 * Keeps named suites of typed values in JSON files, one file per suite. Nothing is cached: a read
 * takes a shared lock, parses the whole file and picks out its key, while set() holds an exclusive
 * lock across reading, changing and replacing the file, so writers in several processes don't lose
 * each other's changes. Values pass through tagged() on the way out and untagged() on the way
 * back, and those two must stay in step. The typed getters build on object() and then convert or
 * refuse what it found, so a missing key, or a file that can't be read, gives nullopt, zero or
 * false rather than an exception.
 */
#include "platform/defaults/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/encoding/Base64.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FolderMaker.h"
#include "platform/files/WholeFile.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonWriter.h"
#include "platform/net/URLComponents.h"
#include "platform/unicode/UnicodeText.h"

// A suite file, every value tagged with its kind so that it reads back as what was stored:
//   {"version": 1, "values": {"<key>": {"string": "text"} | {"integer": 5} | {"real": 1.5}
//                                    | {"boolean": true} | {"data": "<base64>"}
//                                    | {"array": [<tagged>...]} | {"dictionary": {"<key>": <tagged>}}}}

namespace kestrova {
namespace {

// The name gains ".defaults.json" and, for the lock, ".lock": 200 + 14 + 5 = 219 bytes, which
// stays under the usual file name limit of 255.
constexpr std::size_t maximumSuiteNameBytes = 200;

// $HOME, else the account's home folder, else "/".
std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  // A relative HOME counts as unset; otherwise the suites' place would change with the working
  // directory.
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  return home != nullptr && home[0] == '/' ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::filesystem::path folderFromEnvironment(const char* variable, const std::filesystem::path& fallback) {
  const char* configured = std::getenv(variable);
  return configured != nullptr && configured[0] == '/' ? std::filesystem::path(configured) : fallback;
}

// Calls itself for the elements of arrays and dictionaries, so nested values carry tags of their
// own. Dereferencing as<T>() without a check relies on kind() being the variant's index: the order
// of Kind and that of the variant's types must match.
JsonValue tagged(const DefaultsValue& value) {
  JsonValue::Object member;
  switch (value.kind()) {
    case DefaultsValue::Kind::boolean:
      member.push_back({"boolean", JsonValue::boolean(*value.as<bool>())});
      break;
    case DefaultsValue::Kind::integer:
      member.push_back({"integer", JsonValue::integer(*value.as<std::int64_t>())});
      break;
    case DefaultsValue::Kind::real: {
      const double number = *value.as<double>();
      // JSON has no form for infinities and NaN: they travel as text.
      member.push_back({"real", std::isfinite(number) ? JsonValue::number(number)
                                                      : JsonValue::string(std::isnan(number) ? "nan"
                                                                          : number > 0       ? "inf"
                                                                                             : "-inf")});
      break;
    }
    case DefaultsValue::Kind::string:
      member.push_back({"string", JsonValue::string(*value.as<std::string>())});
      break;
    case DefaultsValue::Kind::data:
      member.push_back({"data", JsonValue::string(Base64::encode(*value.as<Bytes>()))});
      break;
    case DefaultsValue::Kind::array: {
      JsonValue::Array elements;
      for (const auto& element : *value.as<DefaultsArray>()) elements.push_back(tagged(element));
      member.push_back({"array", JsonValue::array(std::move(elements))});
      break;
    }
    case DefaultsValue::Kind::dictionary: {
      JsonValue::Object members;
      for (const auto& [key, element] : *value.as<DefaultsDictionary>()) members.push_back({key, tagged(element)});
      member.push_back({"dictionary", JsonValue::object(std::move(members))});
      break;
    }
  }
  return JsonValue::object(std::move(member));
}

// The reverse of tagged(). An object without exactly one member, an unknown tag, or content whose
// JSON type doesn't fit the tag gives nullopt.
std::optional<DefaultsValue> untagged(const JsonValue& json) {
  if (json.type() != JsonValue::Type::object || json.asObject().size() != 1) return std::nullopt;
  const auto& [tag, content] = json.asObject().front();
  using Type = JsonValue::Type;
  if (tag == "boolean" && content.type() == Type::boolean) return DefaultsValue::boolean(content.asBool());
  if (tag == "integer" && content.type() == Type::integer) return DefaultsValue::integer(content.asInteger());
  if (tag == "real") {
    if (content.type() == Type::number) return DefaultsValue::real(content.asNumber());
    // The tag decides the kind, not the spelling of the number: {"real": 2} comes back as the real
    // 2.0.
    if (content.type() == Type::integer) return DefaultsValue::real(static_cast<double>(content.asInteger()));
    if (content.type() == Type::unsignedInteger) return DefaultsValue::real(static_cast<double>(content.asUnsigned()));
    if (content.type() == Type::string) {
      const auto& text = content.asString();
      if (text == "nan") return DefaultsValue::real(std::numeric_limits<double>::quiet_NaN());
      if (text == "inf") return DefaultsValue::real(std::numeric_limits<double>::infinity());
      if (text == "-inf") return DefaultsValue::real(-std::numeric_limits<double>::infinity());
    }
    return std::nullopt;
  }
  if (tag == "string" && content.type() == Type::string) return DefaultsValue::string(content.asString());
  if (tag == "data" && content.type() == Type::string) {
    auto bytes = Base64::decode(content.asString());
    if (!bytes) return std::nullopt;
    return DefaultsValue::data(std::move(*bytes));
  }
  if (tag == "array" && content.type() == Type::array) {
    DefaultsArray elements;
    for (const auto& element : content.asArray()) {
      auto value = untagged(element);
      // One bad element refuses the whole array; leaving it out would move the later elements to
      // other indexes.
      if (!value) return std::nullopt;
      elements.push_back(std::move(*value));
    }
    return DefaultsValue::array(std::move(elements));
  }
  if (tag == "dictionary" && content.type() == Type::object) {
    DefaultsDictionary members;
    for (const auto& member : content.asObject()) {
      auto value = untagged(member.value);
      if (!value) return std::nullopt;
      // Assignment lets the later of two members with the same key win.
      members[member.key] = std::move(*value);
    }
    return DefaultsValue::dictionary(std::move(members));
  }
  return std::nullopt;
}

// The whole suite; a missing, unreadable or damaged file is an empty suite, a damaged value is
// left out.
DefaultsDictionary parseSuite(const std::optional<std::string>& text) {
  DefaultsDictionary values;
  if (!text) return values;
  try {
    const JsonValue root = JsonParser::parse(*text);
    const JsonValue* stored = root.find("values");
    // Valid JSON of another shape counts as an empty suite too.
    if (stored == nullptr || stored->type() != JsonValue::Type::object) return values;
    for (const auto& member : stored->asObject()) {
      if (auto value = untagged(member.value)) values[member.key] = std::move(*value);
    }
  } catch (const std::exception&) {
    values.clear();
  }
  return values;
}

std::string suiteText(const DefaultsDictionary& values) {
  JsonValue::Object stored;
  // The map iterates in key order, so equal suites are written with their keys in the same order.
  for (const auto& [key, value] : values) stored.push_back({key, tagged(value)});
  JsonValue::Object root;
  root.push_back({"version", JsonValue::integer(1)});
  root.push_back({"values", JsonValue::object(std::move(stored))});
  JsonFormat format;
  format.pretty = true;
  return JsonWriter::write(JsonValue::object(std::move(root)), format);
}

// The suite's flock, on a file of its own beside the suite: the suite file itself is replaced by
// rename, so a lock on it would guard an inode that the next writer throws away.
class SuiteLock {
 public:
  SuiteLock(const std::filesystem::path& suiteFile, bool exclusive) {
    const auto lockFile = suiteFile.string() + ".lock";
    // A flock belongs to the open file, so a program started while it is held would keep the lock
    // through an inherited descriptor; O_CLOEXEC prevents that. O_NOFOLLOW refuses a symbolic link
    // in the lock file's place.
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      if (!exclusive) return;  // a reader without a lock file reads an unlocked, still whole file
      throw std::system_error(errno, std::generic_category(), "open " + lockFile);
    }
    // A signal can interrupt the wait, which is then simply taken up again.
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "flock " + lockFile);
      }
    }
  }
  ~SuiteLock() {
    // Closing the descriptor releases the lock. The lock file itself stays: were it deleted, a
    // waiting process could get its lock on the old inode while another locked a new one.
    if (fd_ >= 0) ::close(fd_);
  }
  SuiteLock(const SuiteLock&) = delete;
  SuiteLock& operator=(const SuiteLock&) = delete;

 private:
  // Stays negative for a reader that could not open the lock file, so the destructor has nothing
  // to close.
  int fd_ = -1;
};

DefaultsDictionary readSuite(const std::filesystem::path& file) {
  try {
    // Held until the return value is made, so reading and parsing both finish before a writer can
    // get in. Readers share the lock and don't wait for each other.
    SuiteLock lock(file, false);
    return parseSuite(WholeFile::readIfExists(file));
  } catch (const std::exception&) {
    return {};
  }
}

// Parses a whole text as a C-locale double: no white space before, nothing after.
std::optional<double> parsedDouble(const std::string& text) {
  // strtod_l would consume nothing of an empty text, which the end check below would take for
  // success with 0.
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r') {
    return std::nullopt;
  }
  // Made once and kept. Under the process's own locale a decimal comma could end "1.5" after the
  // 1.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double number = ::strtod_l(text.c_str(), &end, cLocale);
  // Unread text refuses the whole: "12px" is nullopt, not 12. The other forms strtod knows do
  // pass, so "1e3" is 1000 and "0x10" is 16.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return number;
}

// Reads an optional sign and then decimal digits only; a lone sign, a space, a point or a value
// outside int64 gives nullopt.
std::optional<std::int64_t> plainDecimal(std::string_view text) {
  std::size_t index = 0;
  bool negative = false;
  if (index < text.size() && (text[index] == '+' || text[index] == '-')) negative = text[index++] == '-';
  if (index == text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The negative side reaches one further: -9223372036854775808 fits, +9223372036854775808 does
  // not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; index < text.size(); ++index) {
    const char digit = text[index];
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    // Tested before multiplying, so magnitude never passes limit. For 9223372036854775808 the last
    // digit finds magnitude 922337203685477580 above (limit - 8) / 10 = 922337203685477579 and is
    // refused; with a minus sign the limit is one higher, the quotient is 922337203685477580, and
    // it passes.
    if (magnitude > (limit - value) / 10) return std::nullopt;
    magnitude = magnitude * 10 + value;
  }
  // Negating while unsigned lets a magnitude of 2^63 wrap to itself and become the lowest int64;
  // negating it as a signed value would overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Converting a double outside the int64 range is undefined in C++, so NaN and both ends are
// handled before the cast, which drops the fraction: 2.9 gives 2 and -2.9 gives -2.
std::int64_t clampedInteger(double number) {
  if (std::isnan(number)) return 0;
  // The bound is 2^63, which a double holds exactly, unlike the int64 maximum one below it. Hence
  // >= here, but < for the lower bound, which is itself a valid int64.
  if (number >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (number < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

}  // namespace

UserDefaultsFolders UserDefaultsFolders::fromEnvironment() {
  const auto home = homeFolder();
  return {folderFromEnvironment("XDG_CONFIG_HOME", home / ".config"),
          folderFromEnvironment("XDG_DATA_HOME", home / ".local" / "share")};
}

std::filesystem::path UserDefaultsFolders::fileFor(std::string_view suiteName) const {
  const std::string name(suiteName);
  // A suite named "group.x" lives in dataHome/group.x/Preferences, inside the folder that
  // appGroupContainer("group.x") returns.
  if (name.starts_with("group.")) return dataHome / name / "Preferences" / (name + ".defaults.json");
  return configHome / "Kestrova" / "Preferences" / (name + ".defaults.json");
}

std::optional<std::filesystem::path> UserDefaultsFolders::appGroupContainer(std::string_view identifier) const {
  // The identifier must be a single path component, so that the result is a folder directly under
  // dataHome. The path is only computed here; no folder is made.
  if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return dataHome / identifier;
}

// Returns null for a name that can't serve as one file name, so callers must check the result. No
// file is read or made until the suite is used.
std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name, const UserDefaultsFolders& folders) {
  if (name.empty() || name == "." || name == ".." || name.size() > maximumSuiteNameBytes ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  return std::shared_ptr<UserDefaults>(new UserDefaults(std::string(name), folders.fileFor(name)));
}

std::optional<DefaultsValue> UserDefaults::object(std::string_view key) const {
  // Read afresh on every call, so changes by other processes are seen. Several object() calls may
  // therefore see different states of the suite; dictionaryRepresentation() takes a single one.
  auto values = readSuite(file_);
  const auto found = values.find(std::string(key));
  if (found == values.end()) return std::nullopt;
  return std::move(found->second);
}

void UserDefaults::set(std::string_view key, std::optional<DefaultsValue> value) {
  // Comes before the lock, because the lock file is created in this folder.
  FolderMaker::createWithParents(file_.parent_path(), 0700);
  SuiteLock lock(file_, true);
  // Read only once the exclusive lock is held: with an earlier copy, a key another process stored
  // in between would be written away.
  auto values = parseSuite(WholeFile::readIfExists(file_));
  if (value) {
    values[std::string(key)] = std::move(*value);
  } else if (values.erase(std::string(key)) == 0) {
    // Removing a key that isn't there leaves the suite file as it is.
    return;
  }
  AtomicFile::write(file_, suiteText(values), 0600);
}

DefaultsDictionary UserDefaults::dictionaryRepresentation() const { return readSuite(file_); }

// Numbers and flags are turned into text: integer 5 gives "5" and true gives "1". Data, arrays and
// dictionaries give nullopt.
std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const auto* text = value->as<std::string>()) return *text;
  if (const auto* integer = value->as<std::int64_t>()) return std::to_string(*integer);
  if (const auto* flag = value->as<bool>()) return *flag ? "1" : "0";
  if (const auto* real = value->as<double>()) {
    JsonFormat format;
    return std::isfinite(*real) ? JsonWriter::write(JsonValue::number(*real), format) : std::string("nan");
  }
  return std::nullopt;
}

std::optional<DefaultsArray> UserDefaults::array(std::string_view key) const {
  const auto value = object(key);
  if (!value || value->as<DefaultsArray>() == nullptr) return std::nullopt;
  return *value->as<DefaultsArray>();
}

std::optional<DefaultsDictionary> UserDefaults::dictionary(std::string_view key) const {
  const auto value = object(key);
  if (!value || value->as<DefaultsDictionary>() == nullptr) return std::nullopt;
  return *value->as<DefaultsDictionary>();
}

std::optional<Bytes> UserDefaults::data(std::string_view key) const {
  const auto value = object(key);
  if (!value || value->as<Bytes>() == nullptr) return std::nullopt;
  return *value->as<Bytes>();
}

// All or nothing: an array of "a" and the integer 1 gives nullopt, since elements are not
// converted the way string() converts a value.
std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
  const auto elements = array(key);
  if (!elements) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *elements) {
    const auto* text = element.as<std::string>();
    if (text == nullptr) return std::nullopt;
    texts.push_back(*text);
  }
  return texts;
}

// The shared conversion behind the numeric getters. Text counts if parsedDouble() accepts all of
// it; nullopt means there is no numeric reading, which the getters turn into 0.
std::optional<double> UserDefaults::numberOf(const DefaultsValue& value) {
  if (const auto* flag = value.as<bool>()) return *flag ? 1.0 : 0.0;
  if (const auto* integer = value.as<std::int64_t>()) return static_cast<double>(*integer);
  if (const auto* real = value.as<double>()) return *real;
  if (const auto* text = value.as<std::string>()) return parsedDouble(*text);
  return std::nullopt;
}

// Numbers are true unless zero. Text is true for yes, true or 1 in any letter case, or for another
// whole number that isn't zero: "YES" and "-3" are true, while "no", "0" and "1.5" are false.
bool UserDefaults::flagOf(const DefaultsValue& value) {
  if (const auto* flag = value.as<bool>()) return *flag;
  if (const auto* integer = value.as<std::int64_t>()) return *integer != 0;
  if (const auto* real = value.as<double>()) return *real != 0;
  if (const auto* text = value.as<std::string>()) {
    const std::string lowered = UnicodeText::lowercased(*text);
    if (lowered == "yes" || lowered == "true" || lowered == "1") return true;
    if (lowered.empty()) return false;
    const auto decimal = plainDecimal(lowered);
    return decimal && *decimal != 0;
  }
  return false;
}

std::int64_t UserDefaults::integer(std::string_view key) const {
  const auto value = object(key);
  if (!value) return 0;
  // Integers are taken as they are: a trip through double would round those above 2^53.
  if (const auto* integer = value->as<std::int64_t>()) return *integer;
  // Reals and text are cut to whole numbers and held within the int64 range: "12.9" gives 12 and
  // "1e30" gives the maximum.
  return clampedInteger(numberOf(*value).value_or(0));
}

float UserDefaults::floatValue(std::string_view key) const { return static_cast<float>(doubleValue(key)); }

// A stored 0 and a missing key look the same here; object() tells them apart.
double UserDefaults::doubleValue(std::string_view key) const {
  const auto value = object(key);
  return value ? numberOf(*value).value_or(0) : 0;
}

bool UserDefaults::boolValue(std::string_view key) const {
  const auto value = object(key);
  return value && flagOf(*value);
}

std::optional<std::string> UserDefaults::url(std::string_view key) const {
  const auto value = object(key);
  if (!value || value->as<std::string>() == nullptr) return std::nullopt;
  const auto& text = *value->as<std::string>();
  // Parsing serves only as a check; the caller gets the stored text unchanged.
  if (!URLComponents::parse(text)) return std::nullopt;
  return text;
}

// Stored as an ordinary string value, so string() reads it as well; nullopt removes the key.
void UserDefaults::setURL(std::string_view key, const std::optional<std::string>& url) {
  set(key, url ? std::optional<DefaultsValue>(DefaultsValue::string(*url)) : std::nullopt);
}

}  // namespace kestrova
