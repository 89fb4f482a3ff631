#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/FileStatus.h"

namespace kestrova {

// Follows the folders that the served roots name from one look to the next, for a consumer that
// keeps its own copy of them (the snapshot, the index). A root's folder that vanished leaves the
// copy describing files that are gone; one that came back, or was replaced by another folder (a new
// device or inode), is unknown to the copy and to any watch set on the old folder, which the kernel
// dropped with it. Both need a full rescan, and the watches a new start.
//
// A root path leads to a folder when statx(2), following a symbolic link, finds one there. Not
// thread-safe: one owner looks.
class RootFolderPresence {
 public:
  // Device and inode, and the birth time where the file system keeps one: a folder made right after
  // another was removed may get the freed inode back.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<FileTimestamp> birth;

    friend bool operator==(const Identity&, const Identity&) = default;
  };

  struct Changes {
    std::vector<std::string> vanished;  // led to a folder at the last look, to none now
    std::vector<std::string> returned;  // lead to a folder now, and to none or another one at the last look
    bool rootsChanged = false;          // roots were added or dropped since the last look

    bool any() const { return rootsChanged || !vanished.empty() || !returned.empty(); }
    friend bool operator==(const Changes&, const Changes&) = default;
  };

  // The folder `path` leads to now; nothing when none is there.
  static std::optional<Identity> folderAt(const std::string& path);
  static Identity of(const FileStatus& status) { return Identity{status.device, status.inode, status.birth}; }

  // Looks at every root (in the order given) and compares with the last look. The first look only
  // records what it finds: it reports no change. A root new to the list is neither vanished nor
  // returned, only a change of the list.
  Changes observe(const std::vector<std::string>& roots);

  // What one look at a root found: the folder there, or nothing when none is; unset when the root
  // did not answer the look (a disk that hangs), which keeps what the last look found there
  // (nothing, for a root not looked at before).
  using Look = std::function<std::optional<std::optional<Identity>>(const std::string& root)>;
  // observe() with the looks made by `look`, for an owner that must not wait on a disk.
  Changes observe(const std::vector<std::string>& roots, const Look& look);
  // The look of an owner that must not wait on a disk: folderAt(root) on a thread of its own,
  // counted under `key` (the root's path as served, see ServedDiskCalls); unset when the disk did
  // not answer within `patience`, or an earlier such look at `root` is still under way.
  static std::optional<std::optional<Identity>> folderWithin(const std::string& root, const std::string& key,
                                                             std::chrono::milliseconds patience);
  // folderWithin for every root of `roots` (each counted under its own path), side by side: the
  // caller waits one patience however many of their disks hang, and a root whose earlier look is
  // still under way gets no new worker. By root; a root named twice is looked at once.
  using Looks = std::map<std::string, std::optional<std::optional<Identity>>>;
  static Looks foldersWithin(const std::vector<std::string>& roots, std::chrono::milliseconds patience);
  // The Look that answers what `looks` found (nothing for a root it lacks); used while `looks` lives.
  static Look lookedUp(const Looks& looks);

  // The roots of the last look that led to a folder, in their order.
  std::vector<std::string> present() const;

  // The roots of the last look that led to no folder, in their order.
  std::vector<std::string> absent() const;

 private:
  bool looked_ = false;
  std::vector<std::string> roots_;
  std::map<std::string, std::optional<Identity>> folders_;
};

}  // namespace kestrova
