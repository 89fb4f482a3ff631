#pragma once

// The steps of an index property sequence, as plain text that a failing run prints and a later run
// reads back, one step a line (or separated by ";"):
//
//   write P N   P becomes a file of N bytes: made, or written again in place (same inode)
//   mkdir P     a new folder
//   rm P        P and everything below it go
//   mv A B      rename(2): A takes the name B (a file at B is replaced)
//   cp A B      the contents of folder A copied into folder B, files of equal names overwritten in place
//   sleep MS    a pause
//   term, kill  the agent stops (SIGTERM, SIGKILL); the steps up to "start" happen while it is stopped
//   start       the agent starts (again) on the same state folder
//   settle      the listing must come to equal the disk, and the change feed replayed since the last
//               settle must end in that same listing
//
// Paths are below the served folder; "~/P" lies below a folder beside it, outside every root. A
// space, a backslash, ";" and every byte outside printable ASCII (the accented names, in NFC or in
// NFD) are written \xHH, so that two names that look alike print apart.
//
// PropertyTree is the model of what the steps leave on disk: the generator picks its steps from
// it, and the runner checks it against the disk, so that a fault of the test itself is told apart
// from a fault of the agent.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrova::indexproperty {

enum class StepKind { write, mkdir, rm, mv, cp, sleep, term, kill, start, settle };

struct PropertyStep {
  StepKind kind = StepKind::settle;
  std::string from;         // write, mkdir, rm: the path; mv, cp: the source
  std::string to;           // mv, cp: the destination
  std::int64_t number = 0;  // write: bytes; sleep: milliseconds

  // Whether the step changes a folder (served or outside).
  bool changesDisk() const {
    return kind == StepKind::write || kind == StepKind::mkdir || kind == StepKind::rm || kind == StepKind::mv ||
           kind == StepKind::cp;
  }
};

inline PropertyStep bareStep(StepKind kind) { return {kind, {}, {}, 0}; }
inline PropertyStep writeStep(std::string path, std::int64_t size) {
  return {StepKind::write, std::move(path), {}, size};
}
inline PropertyStep mkdirStep(std::string path) { return {StepKind::mkdir, std::move(path), {}, 0}; }
inline PropertyStep rmStep(std::string path) { return {StepKind::rm, std::move(path), {}, 0}; }
inline PropertyStep mvStep(std::string from, std::string to) {
  return {StepKind::mv, std::move(from), std::move(to), 0};
}
inline PropertyStep cpStep(std::string from, std::string to) {
  return {StepKind::cp, std::move(from), std::move(to), 0};
}
inline PropertyStep sleepStep(std::int64_t milliseconds) { return {StepKind::sleep, {}, {}, milliseconds}; }

inline constexpr std::string_view outsidePrefix = "~/";

// The served folder itself is written ".".
inline std::string escapedPath(std::string_view path) {
  if (path.empty()) return ".";
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const char character : path) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte <= 0x20 || byte >= 0x7f || character == '\\' || character == ';') {
      text += "\\x";
      text += digits[byte >> 4];
      text += digits[byte & 0xf];
    } else {
      text += character;
    }
  }
  return text;
}

inline std::string unescapedPath(std::string_view text) {
  if (text == ".") return {};
  std::string path;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 3 < text.size() && text[at + 1] == 'x') {
      path += static_cast<char>(std::stoi(std::string(text.substr(at + 2, 2)), nullptr, 16));
      at += 3;
    } else {
      path += text[at];
    }
  }
  return path;
}

inline std::string textOf(const PropertyStep& step) {
  switch (step.kind) {
    case StepKind::write:
      return "write " + escapedPath(step.from) + " " + std::to_string(step.number);
    case StepKind::mkdir:
      return "mkdir " + escapedPath(step.from);
    case StepKind::rm:
      return "rm " + escapedPath(step.from);
    case StepKind::mv:
      return "mv " + escapedPath(step.from) + " " + escapedPath(step.to);
    case StepKind::cp:
      return "cp " + escapedPath(step.from) + " " + escapedPath(step.to);
    case StepKind::sleep:
      return "sleep " + std::to_string(step.number);
    case StepKind::term:
      return "term";
    case StepKind::kill:
      return "kill";
    case StepKind::start:
      return "start";
    case StepKind::settle:
      return "settle";
  }
  return "?";
}

// One line a step, numbered from 1 when `numbered`.
inline std::string textOf(const std::vector<PropertyStep>& steps, bool numbered = false) {
  std::string text;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    if (numbered) text += std::to_string(index + 1) + ": ";
    text += textOf(steps[index]) + "\n";
  }
  return text;
}

// Reads steps written by textOf(); throws std::invalid_argument naming the first line it cannot read.
inline std::vector<PropertyStep> parseSteps(std::string_view text) {
  std::vector<PropertyStep> steps;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(";\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string> words;
    for (std::size_t at = start; at < end;) {
      while (at < end && text[at] == ' ') ++at;
      std::size_t wordEnd = at;
      while (wordEnd < end && text[wordEnd] != ' ') ++wordEnd;
      if (wordEnd > at) words.emplace_back(text.substr(at, wordEnd - at));
      at = wordEnd;
    }
    const std::string line(text.substr(start, end - start));
    start = end + 1;
    // A printed step may carry its number ("12: mv a b"), or the mark of a failure (">> 12: ...").
    if (!words.empty() && words.front() == ">>") words.erase(words.begin());
    if (!words.empty() && words.front().ends_with(':')) words.erase(words.begin());
    if (words.empty()) continue;
    const std::string& verb = words[0];
    const auto fail = [&] { throw std::invalid_argument("unreadable step: " + line); };
    PropertyStep step;
    const std::map<std::string, StepKind> bare{
        {"term", StepKind::term}, {"kill", StepKind::kill}, {"start", StepKind::start}, {"settle", StepKind::settle}};
    if (const auto found = bare.find(verb); found != bare.end() && words.size() == 1) {
      step.kind = found->second;
    } else if ((verb == "mkdir" || verb == "rm") && words.size() == 2) {
      step = {verb == "mkdir" ? StepKind::mkdir : StepKind::rm, unescapedPath(words[1]), {}, 0};
    } else if ((verb == "mv" || verb == "cp") && words.size() == 3) {
      step = {verb == "mv" ? StepKind::mv : StepKind::cp, unescapedPath(words[1]), unescapedPath(words[2]), 0};
    } else if (verb == "write" && words.size() == 3) {
      step = {StepKind::write, unescapedPath(words[1]), {}, std::stoll(words[2])};
    } else if (verb == "sleep" && words.size() == 2) {
      step = {StepKind::sleep, {}, {}, std::stoll(words[1])};
    } else {
      fail();
    }
    steps.push_back(step);
  }
  return steps;
}

// Where a step's path lies: below `served`, or below `outside` for "~/...".
inline std::filesystem::path diskPathOf(const std::string& path, const std::filesystem::path& served,
                                        const std::filesystem::path& outside) {
  if (path.starts_with(outsidePrefix)) return outside / path.substr(outsidePrefix.size());
  return served / path;
}

// Writes `size` bytes over the file in place (O_TRUNC keeps the inode), as an editor that saves
// into the same file does.
inline void writeFileInPlace(const std::filesystem::path& file, std::int64_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  const std::string contents(static_cast<std::size_t>(size), 'k');
  const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::close(fd);
  if (!written) throw std::system_error(errno, std::generic_category(), "write " + file.string());
}

// Copies the contents of folder `from` into folder `to` as "cp -R from/. to" does.
inline void copyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    const auto target = to / entry.path().filename();
    if (entry.is_directory()) {
      std::filesystem::create_directory(target);
      copyInto(entry.path(), target);
    } else {
      writeFileInPlace(target, static_cast<std::int64_t>(entry.file_size()));
    }
  }
}

// Makes a disk step's change; throws when the file system refuses it (a fault of the generator).
inline void applyToDisk(const PropertyStep& step, const std::filesystem::path& served,
                        const std::filesystem::path& outside) {
  const auto from = diskPathOf(step.from, served, outside);
  switch (step.kind) {
    case StepKind::write:
      writeFileInPlace(from, step.number);
      break;
    case StepKind::mkdir:
      std::filesystem::create_directory(from);
      break;
    case StepKind::rm:
      std::filesystem::remove_all(from);
      break;
    case StepKind::mv:
      std::filesystem::rename(from, diskPathOf(step.to, served, outside));
      break;
    case StepKind::cp:
      copyInto(from, diskPathOf(step.to, served, outside));
      break;
    default:
      throw std::logic_error("not a disk step: " + textOf(step));
  }
}

// What one entry is; folders have size 0.
struct PropertyEntry {
  bool folder = false;
  std::int64_t size = 0;
  friend bool operator==(const PropertyEntry&, const PropertyEntry&) = default;
};

// Entries by path ("a/b", "~/x"), the served root and the outside folder themselves left out.
using PropertyTree = std::map<std::string, PropertyEntry>;

inline std::ostream& operator<<(std::ostream& out, const PropertyTree& tree) {
  for (const auto& [path, entry] : tree) {
    out << "\n    " << escapedPath(path) << (entry.folder ? "/" : " (" + std::to_string(entry.size) + " bytes)");
  }
  return out;
}

// The lines where two trees differ: "- path" only in `expected`, "+ path" only in `actual`.
inline std::string differenceOf(const PropertyTree& expected, const PropertyTree& actual) {
  const auto describe = [](const std::string& path, const PropertyEntry& entry) {
    return escapedPath(path) + (entry.folder ? "/" : " (" + std::to_string(entry.size) + " bytes)");
  };
  std::string text;
  for (const auto& [path, entry] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end() || !(found->second == entry)) text += "\n    - " + describe(path, entry);
  }
  for (const auto& [path, entry] : actual) {
    const auto found = expected.find(path);
    if (found == expected.end() || !(found->second == entry)) text += "\n    + " + describe(path, entry);
  }
  return text;
}

inline bool isBelowOrAt(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

inline std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (path.starts_with(outsidePrefix) && slash == outsidePrefix.size() - 1) return std::string(outsidePrefix);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

inline std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string childPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// `path`, at or below `from`, once `from` is called `to` ("" for the served folder).
inline std::string rebased(const std::string& path, const std::string& from, const std::string& to) {
  const std::string rest = path.substr(from.size());
  return to.empty() ? rest.substr(1) : to + rest;
}

// The model's answer to a disk step, with the disk's semantics for the steps the generator makes.
inline void applyToModel(const PropertyStep& step, PropertyTree& tree) {
  const auto removeBelow = [&](const std::string& top) {
    for (auto it = tree.begin(); it != tree.end();) it = isBelowOrAt(it->first, top) ? tree.erase(it) : std::next(it);
  };
  switch (step.kind) {
    case StepKind::write:
      tree[step.from] = PropertyEntry{false, step.number};
      break;
    case StepKind::mkdir:
      tree[step.from] = PropertyEntry{true, 0};
      break;
    case StepKind::rm:
      removeBelow(step.from);
      break;
    case StepKind::mv: {
      PropertyTree moved;
      for (const auto& [path, entry] : tree) {
        if (isBelowOrAt(path, step.from)) moved[rebased(path, step.from, step.to)] = entry;
      }
      removeBelow(step.from);
      removeBelow(step.to);
      tree.insert(moved.begin(), moved.end());
      break;
    }
    case StepKind::cp: {
      PropertyTree copied;
      for (const auto& [path, entry] : tree) {
        if (path != step.from && isBelowOrAt(path, step.from)) copied[rebased(path, step.from, step.to)] = entry;
      }
      for (const auto& [path, entry] : copied) tree[path] = entry;
      break;
    }
    default:
      break;
  }
}

// The served folder's tree ("" prefix) and the outside folder's ("~/" prefix) as the disk holds
// them; names that begin with "." (which the index leaves out) are skipped when `skipHidden`.
inline PropertyTree diskTreeOf(const std::filesystem::path& top, const std::string& prefix, bool skipHidden) {
  PropertyTree tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(top, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const bool folder = it->is_directory(error);
    if (skipHidden && it->path().filename().string().starts_with(".")) {
      if (folder) it.disable_recursion_pending();
      continue;
    }
    const std::string path = prefix + std::filesystem::relative(it->path(), top).string();
    tree[path] =
        folder ? PropertyEntry{true, 0} : PropertyEntry{false, static_cast<std::int64_t>(it->file_size(error))};
  }
  return tree;
}

}  // namespace kestrova::indexproperty
