#pragma once

// Seeded random sequences of file changes for the index property test: a first tree, the agent's
// start, then rounds of actions that each end in "settle". An action is one or a few steps made
// back to back, as a person or a program makes them: a create, delete or rewrite; a folder made,
// removed or replaced (moved away or deleted, and made again); a move or rename of a file or
// folder, also across levels, in and out of the served folder; a swap through a temporary name; a
// rename that changes only the case or only the Unicode form of a name; an editor's atomic save; a
// tree copied over a tree; a folder renamed and changed inside at once, a change inside followed by
// a rename of an ancestor, a subfolder replaced and then its parent renamed. Some rounds stop the
// agent (SIGTERM or SIGKILL) at some point and go on changing the disk before it starts again.
//
// The generator never makes two names of one folder that differ only in case or Unicode form: the
// index follows the rules of a case-insensitive file system, where no two such entries can live.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IndexPropertyScript.h"

namespace kestrova::indexproperty {

// The accented letters the names use, composed (NFC) and as base letter plus combining mark (NFD).
inline const std::vector<std::pair<std::string, std::string>>& accentForms() {
  static const std::vector<std::pair<std::string, std::string>> forms{
      {"\xC3\xA9", "e\xCC\x81"}, {"\xC3\x89", "E\xCC\x81"}, {"\xC3\xBC", "u\xCC\x88"},
      {"\xC3\x9C", "U\xCC\x88"}, {"\xC3\xAF", "i\xCC\x88"}, {"\xC3\x8F", "I\xCC\x88"}};
  return forms;
}

inline std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline std::string composedName(std::string name) {
  for (const auto& [composed, decomposed] : accentForms()) name = replacedAll(name, decomposed, composed);
  return name;
}

inline std::string decomposedName(std::string name) {
  for (const auto& [composed, decomposed] : accentForms()) name = replacedAll(name, composed, decomposed);
  return name;
}

inline bool hasAccent(const std::string& name) { return decomposedName(name) != composedName(name); }

// Names equal under this key cannot share a folder on a case-insensitive, normalising file system
// (for the generator's own names: ASCII letters and the accents above).
inline std::string foldKey(const std::string& name) {
  std::string key = decomposedName(name);
  for (char& character : key) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return key;
}

class PropertySequenceGenerator {
 public:
  explicit PropertySequenceGenerator(std::uint64_t seed) : random_(seed) {}

  std::vector<PropertyStep> sequence(int rounds) {
    firstTree();
    emit(bareStep(StepKind::start));
    emit(bareStep(StepKind::settle));
    for (int round = 0; round < rounds; ++round) {
      const int actions = between(3, 14);
      const int stopAt = chance(0.4) ? between(0, actions) : -1;
      for (int action = 0; action <= actions; ++action) {
        if (action == stopAt) stopAndChange();
        if (action == actions) break;
        anyAction();
        if (chance(0.25)) emit(sleepStep(chance(0.5) ? between(0, 60) : between(100, 800)));
      }
      emit(bareStep(StepKind::settle));
    }
    return steps_;
  }

 private:
  bool chance(double probability) { return std::bernoulli_distribution(probability)(random_); }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <class Item>
  const Item& pick(const std::vector<Item>& items) {
    return items[static_cast<std::size_t>(between(0, static_cast<int>(items.size()) - 1))];
  }
  std::int64_t size() { return chance(0.1) ? 0 : chance(0.7) ? between(1, 200) : between(201, 6000); }

  void emit(const PropertyStep& step) {
    applyToModel(step, tree_);
    steps_.push_back(step);
  }

  // Served paths only (the outside folder is a place to move things to and from).
  std::vector<std::string> served(bool folders, bool files) const {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : tree_) {
      if (!path.starts_with(outsidePrefix) && (entry.folder ? folders : files)) paths.push_back(path);
    }
    return paths;
  }
  std::vector<std::string> folders(bool withRoot) const {
    auto paths = served(true, false);
    if (withRoot) paths.insert(paths.begin(), "");
    return paths;
  }
  std::vector<std::string> childrenOf(const std::string& folder) const {
    std::vector<std::string> children;
    for (const auto& [path, entry] : tree_) {
      if (path != folder && parentOf(path) == folder && (!folder.empty() || !path.starts_with(outsidePrefix))) {
        children.push_back(path);
      }
    }
    return children;
  }
  std::vector<std::string> below(const std::string& folder) const {
    if (folder.empty()) return served(true, true);
    std::vector<std::string> paths;
    for (const auto& [path, entry] : tree_) {
      if (path != folder && isBelowOrAt(path, folder)) paths.push_back(path);
    }
    return paths;
  }

  // Whether `name` may join `folder`; `leaving` is an entry that gives its name up in the same rename.
  bool nameFree(const std::string& folder, const std::string& name, const std::string& leaving = "") const {
    for (const auto& child : childrenOf(folder)) {
      if (child != leaving && foldKey(nameOf(child)) == foldKey(name)) return false;
    }
    return true;
  }

  // `name` with its ASCII letters in lower case (style 0), capitalised (1) or in upper case (2).
  static std::string withCase(std::string name, int style) {
    for (std::size_t at = 0; at < name.size(); ++at) {
      char& character = name[at];
      const bool upper = style == 2 || (style == 1 && at == 0);
      if (upper && character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
      if (!upper && character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    return name;
  }

  // A stem (lower case, accents decomposed) mostly in lower case, in either Unicode form.
  std::string styled(const std::string& stem) {
    const int style = between(0, 9);
    const auto cased = withCase(stem, style >= 8 ? 2 : style >= 6 ? 1 : 0);
    return chance(0.5) ? composedName(cased) : cased;
  }

  // A name from a small pool (so that names come back), free in `folder`.
  std::string freshName(const std::string& folder, bool forFolder) {
    static const std::vector<std::string> folderStems{"alpha",
                                                      "beta",
                                                      "docs",
                                                      "photos",
                                                      "cafe\xCC\x81",
                                                      "u\xCC\x88"
                                                      "ber",
                                                      "music",
                                                      "old"};
    static const std::vector<std::string> fileStems{"notes",         "report", "a",   "b", "re\xCC\x81sume\xCC\x81",
                                                    "nai\xCC\x88ve", "image",  "todo"};
    static const std::vector<std::string> extensions{".txt", ".jpg", ".txt", ""};
    for (int attempt = 0; attempt < 12; ++attempt) {
      const std::string name = forFolder ? styled(pick(folderStems)) : styled(pick(fileStems)) + pick(extensions);
      if (nameFree(folder, name)) return name;
    }
    return (forFolder ? "folder-" : "file-") + std::to_string(++counter_);
  }
  std::string uniqueOutside(const std::string& stem) {
    return std::string(outsidePrefix) + stem + "-" + std::to_string(++counter_);
  }

  void firstTree() {
    const int topFolders = between(1, 4);
    const int allFolders = topFolders + between(0, 4);
    for (int made = 0; made < allFolders; ++made) {
      const auto parent = made < topFolders ? std::string() : pick(folders(true));
      emit(mkdirStep(childPath(parent, freshName(parent, true))));
    }
    for (int made = between(4, 14); made > 0; --made) {
      const auto parent = pick(folders(true));
      emit(writeStep(childPath(parent, freshName(parent, false)), size()));
    }
  }

  void stopAndChange() {
    if (chance(0.5)) emit(sleepStep(between(0, 700)));
    emit(bareStep(chance(0.5) ? StepKind::term : StepKind::kill));
    for (int action = between(0, 5); action > 0; --action) anyAction();
    emit(bareStep(StepKind::start));
  }

  void anyAction() {
    using Action = void (PropertySequenceGenerator::*)();
    static const std::vector<std::pair<int, Action>> weighted{
        {6, &PropertySequenceGenerator::createFile},
        {5, &PropertySequenceGenerator::rewriteFile},
        {3, &PropertySequenceGenerator::deleteFile},
        {3, &PropertySequenceGenerator::makeFolder},
        {2, &PropertySequenceGenerator::deleteFolder},
        {3, &PropertySequenceGenerator::replaceFolder},
        {5, &PropertySequenceGenerator::moveFile},
        {5, &PropertySequenceGenerator::moveFolder},
        {2, &PropertySequenceGenerator::swapThroughTemporaryName},
        {2, &PropertySequenceGenerator::renameCaseOnly},
        {2, &PropertySequenceGenerator::renameToOtherUnicodeForm},
        {3, &PropertySequenceGenerator::saveAtomically},
        {2, &PropertySequenceGenerator::copyTreeOverTree},
        {2, &PropertySequenceGenerator::moveInFromOutside},
        {2, &PropertySequenceGenerator::moveOut},
        {5, &PropertySequenceGenerator::renameThenChangeInside},
        {4, &PropertySequenceGenerator::changeInsideThenRenameAncestor},
        {3, &PropertySequenceGenerator::replaceSubfolderThenRenameParent},
    };
    int total = 0;
    for (const auto& [weight, action] : weighted) total += weight;
    // A tree grown large is pruned rather than grown further.
    if (served(true, true).size() > 70) return chance(0.5) ? deleteFolder() : moveOut();
    int ticket = between(1, total);
    for (const auto& [weight, action] : weighted) {
      if ((ticket -= weight) <= 0) return (this->*action)();
    }
  }

  void createFile() {
    const auto parent = pick(folders(true));
    emit(writeStep(childPath(parent, freshName(parent, false)), size()));
  }

  void rewriteFile() {
    const auto files = served(false, true);
    if (files.empty()) return createFile();
    const auto& file = pick(files);
    std::int64_t newSize = size();
    if (newSize == tree_[file].size) ++newSize;
    emit(writeStep(file, newSize));
  }

  void deleteFile() {
    const auto files = served(false, true);
    if (files.empty()) return createFile();
    emit(rmStep(pick(files)));
  }

  void makeFolder() {
    const auto parent = pick(folders(true));
    const auto folder = childPath(parent, freshName(parent, true));
    emit(mkdirStep(folder));
    for (int file = between(0, 2); file > 0; --file)
      emit(writeStep(childPath(folder, freshName(folder, false)), size()));
  }

  void deleteFolder() {
    const auto candidates = folders(false);
    if (candidates.empty()) return makeFolder();
    emit(rmStep(pick(candidates)));
  }

  // The folder moved away (out of the served folder) or deleted, and made again under its name with
  // some of the old names and some new ones.
  void replace(const std::string& folder) {
    std::vector<std::pair<std::string, bool>> oldChildren;  // name, folder
    for (const auto& child : childrenOf(folder)) oldChildren.emplace_back(nameOf(child), tree_[child].folder);
    if (chance(0.5)) {
      emit(mvStep(folder, uniqueOutside("replaced")));
    } else {
      emit(rmStep(folder));
    }
    emit(mkdirStep(folder));
    for (const auto& [name, wasFolder] : oldChildren) {
      if (!chance(0.5)) continue;
      // Mostly of the same kind as before; now and then a file where a folder was, or the reverse.
      if (wasFolder != chance(0.2)) {
        emit(mkdirStep(childPath(folder, name)));
      } else {
        emit(writeStep(childPath(folder, name), size()));
      }
    }
    if (chance(0.6)) emit(writeStep(childPath(folder, freshName(folder, false)), size()));
  }

  void replaceFolder() {
    const auto candidates = folders(false);
    if (candidates.empty()) return makeFolder();
    replace(pick(candidates));
  }

  // A destination folder for `path` (not inside it) and a free name there: the same name when it
  // is free, else a fresh one.
  std::pair<std::string, std::string> destinationFor(const std::string& path, bool isFolder) {
    std::vector<std::string> places;
    for (const auto& candidate : folders(true)) {
      if (!isFolder || !isBelowOrAt(candidate, path)) places.push_back(candidate);
    }
    const auto place = chance(0.3) ? parentOf(path) : pick(places);
    const auto name = place != parentOf(path) && chance(0.6) && nameFree(place, nameOf(path))
                          ? nameOf(path)
                          : freshName(place, isFolder);
    return {place, name};
  }

  void moveFile() {
    const auto files = served(false, true);
    if (files.empty()) return createFile();
    const auto& file = pick(files);
    const auto [place, name] = destinationFor(file, false);
    emit(mvStep(file, childPath(place, name)));
  }

  // Moves a folder somewhere else (or renames it); the new path.
  std::string moveSomeFolder(const std::string& folder) {
    const auto [place, name] = destinationFor(folder, true);
    const auto target = childPath(place, name);
    emit(mvStep(folder, target));
    return target;
  }

  void moveFolder() {
    const auto candidates = folders(false);
    if (candidates.empty()) return makeFolder();
    moveSomeFolder(pick(candidates));
  }

  void swapThroughTemporaryName() {
    const auto parent = pick(folders(true));
    const auto children = childrenOf(parent);
    if (children.size() < 2) return moveFile();
    const auto first = pick(children);
    auto second = pick(children);
    if (second == first) second = children[0] == first ? children[1] : children[0];
    const auto temporary = childPath(parent, (chance(0.5) ? ".swap-" : "swap-") + std::to_string(++counter_));
    emit(mvStep(first, temporary));
    emit(mvStep(second, first));
    emit(mvStep(temporary, second));
  }

  void renameCaseOnly() {
    const auto entries = served(true, true);
    if (entries.empty()) return createFile();
    const auto& entry = pick(entries);
    const auto name = nameOf(entry);
    const bool composed = hasAccent(name) && composedName(name) == name;
    std::string other = name;
    for (int attempt = 0; attempt < 6 && other == name; ++attempt) {
      other = withCase(decomposedName(name), between(0, 2));
      if (composed) other = composedName(other);
    }
    if (other == name) return createFile();
    emit(mvStep(entry, childPath(parentOf(entry), other)));
  }

  void renameToOtherUnicodeForm() {
    std::vector<std::string> accented;
    for (const auto& entry : served(true, true)) {
      if (hasAccent(nameOf(entry))) accented.push_back(entry);
    }
    if (accented.empty()) return chance(0.5) ? makeFolder() : createFile();
    const auto& entry = pick(accented);
    const auto name = nameOf(entry);
    const auto other = composedName(name) == name ? decomposedName(name) : composedName(name);
    emit(mvStep(entry, childPath(parentOf(entry), other)));
  }

  // An editor's save: the new contents written to a temporary file beside the file (hidden, or
  // not), then renamed over it.
  void saveAtomically() {
    const auto files = served(false, true);
    if (files.empty()) return createFile();
    const auto& file = pick(files);
    const auto temporary =
        childPath(parentOf(file), (chance(0.5) ? "." : "") + nameOf(file) + ".sb-" + std::to_string(++counter_));
    emit(writeStep(temporary, size()));
    if (chance(0.3)) emit(sleepStep(between(0, 300)));
    emit(mvStep(temporary, file));
  }

  // Whether copying folder `from` into `to` puts every name where an entry of the same name and
  // kind stands, or where no look-alike stands.
  bool copyFits(const std::string& from, const std::string& to) const {
    for (const auto& path : below(from)) {
      const auto target = rebased(path, from, to);
      const auto existing = tree_.find(target);
      if (existing != tree_.end()) {
        if (existing->second.folder != tree_.at(path).folder) return false;
        continue;
      }
      const auto targetParent = parentOf(target);
      if (tree_.contains(targetParent) || targetParent == to) {
        if (!nameFree(targetParent, nameOf(target))) return false;
      }
    }
    return true;
  }

  void copyTreeOverTree() {
    const auto candidates = folders(false);
    if (candidates.size() < 2) return makeFolder();
    const auto from = pick(candidates);
    const auto to = pick(folders(true));
    if (isBelowOrAt(to, from) || isBelowOrAt(from, to) || !copyFits(from, to)) return replaceFolder();
    emit(cpStep(from, to));
  }

  void moveInFromOutside() {
    const auto outside = uniqueOutside("incoming");
    emit(mkdirStep(outside));
    for (int file = between(1, 3); file > 0; --file)
      emit(writeStep(childPath(outside, freshName(outside, false)), size()));
    if (chance(0.5)) {
      const auto inner = childPath(outside, freshName(outside, true));
      emit(mkdirStep(inner));
      emit(writeStep(childPath(inner, freshName(inner, false)), size()));
    }
    const auto place = pick(folders(true));
    emit(mvStep(outside, childPath(place, freshName(place, true))));
  }

  void moveOut() {
    const auto entries = served(true, true);
    if (entries.empty()) return createFile();
    emit(mvStep(pick(entries), uniqueOutside("gone")));
  }

  // One change at once inside `folder`: a file made, rewritten or deleted, or a folder made.
  void changeInside(const std::string& folder) {
    std::vector<std::string> files;
    std::vector<std::string> subfolders{folder};
    for (const auto& path : below(folder)) (tree_[path].folder ? subfolders : files).push_back(path);
    const int choice = between(0, 3);
    if (choice == 0 && !files.empty()) {
      emit(writeStep(pick(files), size()));
    } else if (choice == 1 && !files.empty()) {
      emit(rmStep(pick(files)));
    } else if (choice == 2) {
      const auto parent = pick(subfolders);
      emit(mkdirStep(childPath(parent, freshName(parent, true))));
    } else {
      const auto parent = pick(subfolders);
      emit(writeStep(childPath(parent, freshName(parent, false)), size()));
    }
  }

  void renameThenChangeInside() {
    const auto candidates = folders(false);
    if (candidates.empty()) return makeFolder();
    const auto moved = moveSomeFolder(pick(candidates));
    for (int change = between(1, 3); change > 0; --change) changeInside(moved);
    if (chance(0.7)) changeInside("");
  }

  void changeInsideThenRenameAncestor() {
    std::vector<std::string> deep;
    for (const auto& folder : folders(false)) {
      if (folder.find('/') != std::string::npos) deep.push_back(folder);
    }
    const auto folder = deep.empty() ? (folders(false).empty() ? std::string() : pick(folders(false))) : pick(deep);
    if (folder.empty()) return makeFolder();
    for (int change = between(1, 2); change > 0; --change) changeInside(folder);
    std::vector<std::string> ancestors;
    for (auto ancestor = folder; !ancestor.empty(); ancestor = parentOf(ancestor)) ancestors.push_back(ancestor);
    moveSomeFolder(pick(ancestors));
  }

  void replaceSubfolderThenRenameParent() {
    std::vector<std::string> nested;
    for (const auto& folder : folders(false)) {
      if (folder.find('/') != std::string::npos) nested.push_back(folder);
    }
    if (nested.empty()) {
      if (folders(false).empty()) return makeFolder();
      const auto parent = pick(folders(false));
      emit(mkdirStep(childPath(parent, freshName(parent, true))));
      return;
    }
    const auto subfolder = pick(nested);
    replace(subfolder);
    moveSomeFolder(parentOf(subfolder));
  }

  std::mt19937_64 random_;
  PropertyTree tree_;
  std::vector<PropertyStep> steps_;
  int counter_ = 0;
};

}  // namespace kestrova::indexproperty
