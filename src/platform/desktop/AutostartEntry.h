#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// One program started when the user logs in: a desktop entry in the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, by default ~/.config/autostart).
class AutostartEntry {
 public:
  enum class State { present, absent, unwritable };

  // `fileName` ends in ".desktop".
  AutostartEntry(std::filesystem::path folder, std::string fileName);

  // The autostart folder for an environment: an absolute XDG_CONFIG_HOME, else home + ".config".
  static std::filesystem::path folderFor(const std::map<std::string, std::string, std::less<>>& environment,
                                         const std::filesystem::path& homeDirectory);

  std::filesystem::path file() const { return folder_ / fileName_; }

  // present when the entry exists; otherwise absent when it could be written (the folder, or its
  // nearest existing ancestor, is a writable folder) and unwritable when not.
  State state() const;

  // Writes the entry atomically (folders made as needed). `arguments[0]` is the program's absolute
  // path. TryExec names `program`, or `arguments[0]` when it is empty (a command run through a
  // shell names the program it runs), so a session whose program has gone skips the entry instead
  // of failing on it; `icon`, when not empty, is the icon theme's name for the entry. Throws
  // std::system_error, or std::invalid_argument for a text holding a control character, which the
  // entry's format cannot carry, or for no arguments.
  void install(const std::string& name, const std::vector<std::string>& arguments, const std::string& icon = {},
               const std::filesystem::path& program = {}) const;
  // Removes the entry; an absent one is fine. Throws std::system_error.
  void remove() const;

  // The Exec value of a desktop entry: each argument quoted when it needs it (inside quotes
  // '"', '`', '$' and '\' are escaped), then the whole escaped as a string value ('\' doubled)
  // with '%' doubled, so nothing is read as a field code.
  static std::string execValue(const std::vector<std::string>& arguments);

 private:
  std::filesystem::path folder_;
  std::string fileName_;
};

}  // namespace kestrova
