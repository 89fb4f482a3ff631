/*
 * Writes, looks up and removes one freedesktop desktop entry that starts a program at login. A
 * caller can get the folder from folderFor and passes it to the constructor with a file name;
 * state, install and remove then act on the path those two form and look at the disk anew on each
 * call. install checks every text before it touches the disk, because the escaping helpers handle
 * backslashes, quoting and percent signs but would let a newline through, and a newline would
 * start another line of the entry.
 */
#include "platform/desktop/AutostartEntry.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/files/AtomicFile.h"

namespace kestrova {

namespace {

bool holdsControlCharacter(std::string_view text) {
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// The escapes of a desktop entry's string values; the caller has refused control characters.
std::string stringValue(std::string_view text) {
  std::string out;
  for (const char character : text) {
    if (character == '\\') out += '\\';
    out += character;
  }
  return out;
}

bool isWritableFolder(const std::filesystem::path& folder) {
  std::error_code error;
  // Creating a file in a folder takes both write and search permission on it, so both are asked
  // for.
  return std::filesystem::is_directory(folder, error) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

AutostartEntry::AutostartEntry(std::filesystem::path folder, std::string fileName)
    : folder_(std::move(folder)), fileName_(std::move(fileName)) {}

std::filesystem::path AutostartEntry::folderFor(const std::map<std::string, std::string, std::less<>>& environment,
                                                const std::filesystem::path& homeDirectory) {
  const auto configured = environment.find("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to the home folder. The empty test must stay
  // ahead of front(), which is undefined on an empty string.
  if (configured != environment.end() && !configured->second.empty() && configured->second.front() == '/') {
    return std::filesystem::path(configured->second) / "autostart";
  }
  return homeDirectory / ".config" / "autostart";
}

AutostartEntry::State AutostartEntry::state() const {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // present.
  if (std::filesystem::symlink_status(file(), error).type() != std::filesystem::file_type::not_found && !error) {
    return State::present;
  }
  // The nearest folder that exists decides whether the entry could be made.
  std::filesystem::path existing = folder_;
  while (true) {
    const auto type = std::filesystem::status(existing, error).type();
    if (type == std::filesystem::file_type::directory) break;
    // A regular file in the way, or a status that cannot be read, ends the search. So does running
    // out of path: the root is its own parent, so the loop would never end without that test. With
    // only /home/u in place, /home/u/.config/autostart is shortened twice and /home/u decides.
    if (type != std::filesystem::file_type::not_found || !existing.has_relative_path()) return State::unwritable;
    existing = existing.parent_path();
  }
  return isWritableFolder(existing) ? State::absent : State::unwritable;
}

std::string AutostartEntry::execValue(const std::vector<std::string>& arguments) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string command;
  for (const auto& argument : arguments) {
    if (!command.empty()) command += ' ';
    // An empty argument is written as a pair of quotes; bare, it would disappear from the command
    // line.
    const bool needsQuotes = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    if (!needsQuotes) {
      command += argument;
      continue;
    }
    command += '"';
    for (const char character : argument) {
      if (character == '"' || character == '`' || character == '$' || character == '\\') command += '\\';
      command += character;
    }
    command += '"';
  }
  // String escaping comes after quoting, so a backslash inside an argument ends up as four:
  // quoting makes two of it and stringValue doubles both. Percent signs are doubled whether or not
  // the argument was quoted, so 50% becomes 50%%.
  std::string value;
  for (const char character : stringValue(command)) {
    if (character == '%') value += '%';
    value += character;
  }
  return value;
}

void AutostartEntry::install(const std::string& name, const std::vector<std::string>& arguments,
                             const std::string& icon, const std::filesystem::path& program) const {
  if (arguments.empty()) throw std::invalid_argument("an autostart command needs a program");
  for (const auto& text : arguments) {
    if (holdsControlCharacter(text)) throw std::invalid_argument("an autostart command cannot hold control characters");
  }
  const std::string tryExec = program.empty() ? arguments.front() : program.string();
  if (holdsControlCharacter(name) || holdsControlCharacter(icon) || holdsControlCharacter(tryExec)) {
    throw std::invalid_argument("an autostart name or icon cannot hold control characters");
  }
  // Made only after all checks have passed, so a refused call leaves no new folder behind.
  std::filesystem::create_directories(folder_);
  std::string contents = "[Desktop Entry]\nType=Application\nName=" + stringValue(name) +
                         "\nExec=" + execValue(arguments) + "\nTryExec=" + stringValue(tryExec) + "\n";
  if (!icon.empty()) contents += "Icon=" + stringValue(icon) + "\n";
  contents += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  AtomicFile::write(file(), contents, 0644);
}

void AutostartEntry::remove() const {
  std::error_code error;
  std::filesystem::remove(file(), error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::system_error(error, "could not remove " + file().string());
  }
}

}  // namespace kestrova
