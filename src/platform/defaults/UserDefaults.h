#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/DefaultsValue.h"

namespace kestrova {

// Where suites live: an app group's suite ("group." names) inside that group's container under the
// data folder, every other suite under the configuration folder.
struct UserDefaultsFolders {
  std::filesystem::path configHome;  // $XDG_CONFIG_HOME, default ~/.config
  std::filesystem::path dataHome;    // $XDG_DATA_HOME, default ~/.local/share

  static UserDefaultsFolders fromEnvironment();
  // The suite's file: <dataHome>/<name>/Preferences/<name>.defaults.json for a name beginning
  // "group.", <configHome>/Kestrova/Preferences/<name>.defaults.json otherwise.
  std::filesystem::path fileFor(std::string_view suiteName) const;
  // The folder the app group's processes share: <dataHome>/<identifier>. Nothing when the
  // identifier cannot name one folder (empty, "." or "..", containing "/" or a zero byte).
  std::optional<std::filesystem::path> appGroupContainer(std::string_view identifier) const;
};

// A named suite of typed settings, shared by every process of the user. Each suite is one file (JSON
// with every value tagged by its kind), replaced atomically under an exclusive flock on a lock file
// beside it; reads take the shared lock. Every call reads the file afresh, so two processes see each
// other's writes, and a change is a whole read-modify-write under the lock, so concurrent writers of
// different keys never lose each other's keys. An unreadable or damaged file reads as empty.
//
// The primitives (object, set, dictionaryRepresentation) are virtual so that a view with a key
// prefix can stand in for the suite; the typed reads and writes go through them.
class UserDefaults {
 public:
  // Nothing when the name cannot name a suite: empty, "." or "..", containing "/" or a zero byte,
  // or longer than 200 bytes.
  static std::shared_ptr<UserDefaults> suite(std::string_view name,
                                             const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  virtual ~UserDefaults() = default;

  const std::string& suiteName() const { return suiteName_; }
  const std::filesystem::path& file() const { return file_; }

  virtual std::optional<DefaultsValue> object(std::string_view key) const;
  // Stores the value, replacing any; nothing removes the key. Throws std::system_error when the
  // file cannot be written.
  virtual void set(std::string_view key, std::optional<DefaultsValue> value);
  virtual DefaultsDictionary dictionaryRepresentation() const;
  void removeObject(std::string_view key) { set(key, std::nullopt); }

  // Typed reads: an absent key or a value of another kind gives nothing, 0 or false.
  // A text as stored; a number as its decimal text.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<DefaultsArray> array(std::string_view key) const;
  std::optional<DefaultsDictionary> dictionary(std::string_view key) const;
  std::optional<Bytes> data(std::string_view key) const;
  // A list whose every element is text.
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
  // A number, or a text that is wholly a C-locale floating-point number with no white space
  // before or after; the integer read drops a fraction toward zero (and clamps to the range).
  std::int64_t integer(std::string_view key) const;
  float floatValue(std::string_view key) const;
  double doubleValue(std::string_view key) const;
  // A number is true when non-zero; a text when it is "yes", "true" or "1" in any case, or a plain
  // signed 64-bit decimal that is not zero.
  bool boolValue(std::string_view key) const;
  // A stored text that parses as an absolute URL, returned as that text.
  std::optional<std::string> url(std::string_view key) const;

  void setString(std::string_view key, std::string text) { set(key, DefaultsValue::string(std::move(text))); }
  void setInteger(std::string_view key, std::int64_t number) { set(key, DefaultsValue::integer(number)); }
  void setFloat(std::string_view key, float number) { set(key, DefaultsValue::real(number)); }
  void setDouble(std::string_view key, double number) { set(key, DefaultsValue::real(number)); }
  void setBool(std::string_view key, bool flag) { set(key, DefaultsValue::boolean(flag)); }
  void setData(std::string_view key, Bytes bytes) { set(key, DefaultsValue::data(std::move(bytes))); }
  // Stored as the URL's text; nothing removes the key.
  void setURL(std::string_view key, const std::optional<std::string>& url);

  // The number a typed read takes from a value (see integer()), or nothing.
  static std::optional<double> numberOf(const DefaultsValue& value);
  static bool flagOf(const DefaultsValue& value);

 protected:
  // For views over a suite: the same file under the same name.
  UserDefaults(const UserDefaults& suite) = default;

 private:
  UserDefaults(std::string suiteName, std::filesystem::path file)
      : suiteName_(std::move(suiteName)), file_(std::move(file)) {}

  std::string suiteName_;
  std::filesystem::path file_;
};

}  // namespace kestrova
