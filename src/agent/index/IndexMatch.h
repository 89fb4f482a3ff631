#pragma once

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/index/IndexFolderPath.h"
#include "agent/index/IndexItemRow.h"

namespace kestrova {

// What the listing matcher decided for one reconcile batch, before anything is written.
struct IndexMatch {
  template <class Value>
  using ByFolder = std::unordered_map<IndexFolderPath, Value, IndexFolderPathHash>;

  // Per placed folder: entry index in that folder's listing -> the existing row the entry takes
  // over (possibly a row of another folder, which then moves here). Unclaimed entries are new.
  ByFolder<std::map<int, IndexItemRow>> claims;
  // Per listed folder that has a row: its child rows that no entry of the batch claimed, in the
  // order the children were loaded. They are deleted.
  ByFolder<std::vector<IndexItemRow>> gone;
  // Folders to list (and match again with the batch) to find rows that left a listed folder at
  // their new place. May repeat folders and name folders already listed.
  std::vector<IndexFolderPath> relocationFolders;
  // Folders to list so that folders replaced under their names are matched whole: a folder row that
  // an entry took over although the entry is another object than the row remembers (another file
  // key or birth) describes the old folder's children, so the new folder is listed and takes the
  // row; and a folder listed without a row while its name still leads to one needs its parent's
  // listing to know which row it takes. Listed, then matched again with the batch.
  std::vector<IndexFolderPath> replacementFolders;
  // Folders to list because a listed folder moved (its row was taken by an entry of another folder
  // or under another name): the folder at its new place and, at their new places, every listed
  // folder below it. Rows below a moved folder describe what it held when it was last listed, which
  // need not be what it holds now, so the whole moved subtree is compared with the disk.
  std::vector<IndexFolderPath> movedFolders;
  // Listed folders whose listing can be committed now: those with a row, and new folders whose
  // placed parent lists them as a folder or package.
  std::unordered_set<IndexFolderPath, IndexFolderPathHash> placed;
  // Entries not matched by identity inside their own folder whose file key some row of the root
  // holds: the commit takes the key from any other row before writing theirs (the key is unique
  // per root).
  std::unordered_set<IndexEntryRef, IndexEntryRefHash> keyHeld;
};

}  // namespace kestrova
