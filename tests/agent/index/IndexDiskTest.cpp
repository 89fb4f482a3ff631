/*
 * Checks what IndexDisk reports for real folders, links, pipes and files made in a scratch folder.
 * A fixture supplies the root, its context, the exclusions and a log that collects lines, and the
 * tests pass these to both the folder listing and the single-entry lookup, which must agree. File
 * details are compared with a separate statx call. The remaining tests cover folders that cannot
 * be listed and the rule that tells packages from folders.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "IndexDiskTreeSupport.h"
#include "agent/index/IndexDisk.h"

namespace kestrova {
namespace index_disk_test {

namespace fs = std::filesystem;
using indextest::ScratchFolder;
using indextest::writeFile;

// The members build on one another in declaration order: root needs scratch, and context needs
// root. The log callback holds this object's address, so a copied fixture would still log into the
// original.
struct DiskFixture {
  ScratchFolder scratch;
  fs::path root = scratch.folder("R");
  IndexRootContext context = IndexRootContext::make(root, 0);
  IndexExclusions exclusions = IndexExclusions::standard();
  std::vector<std::string> logLines;
  IndexDiskOptions options{.packageSuffixes = {".bundle"},
                           .log = [this](const std::string& line) { logLines.push_back(line); }};

  // Keying by name gives a sorted result whatever order the file system returns entries in.
  std::map<std::string, IndexDiskEntry> listed(const fs::path& folder) {
    const IndexListing listing = IndexDisk::list(folder.string(), context, exclusions, options);
    EXPECT_EQ(listing.outcome, IndexListing::Outcome::listed);
    std::map<std::string, IndexDiskEntry> byName;
    for (const auto& entry : listing.entries) byName.emplace(entry.name, entry);
    return byName;
  }
};

TEST(IndexDisk, ListsPlainFilesFoldersAndPackagesOnly) {
  DiskFixture disk;
  const fs::path& root = disk.root;
  writeFile(root / "plain.txt", "12345");
  writeFile(root / ".hidden", "h");
  fs::create_directory(root / "folder");
  fs::create_directory(root / "node_modules");  // an excluded folder name...
  fs::create_directory(root / "Album.bundle");
  fs::create_directory(root / "notes.");  // an inner dot alone does not make a package
  writeFile(root / "target", "t");  // ...but a file of an excluded name is content
  fs::create_directory_symlink(root / "folder", root / "link-to-folder");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // The byte 0xFF cannot occur in UTF-8, so this name is legal on disk but has no valid text form.
  writeFile(root / "bad-\xff-name", "not UTF-8");

  const auto entries = disk.listed(root);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  // The map sorts by byte value, which puts the capital A first.
  EXPECT_EQ(names, (std::vector<std::string>{"Album.bundle", "folder", "notes.", "plain.txt", "target"}));

  EXPECT_EQ(entries.at("Album.bundle").kind, V3ItemKind::package);
  EXPECT_EQ(entries.at("notes.").kind, V3ItemKind::folder);
  EXPECT_EQ(entries.at("folder").size, 0);

  const IndexDiskEntry& plain = entries.at("plain.txt");
  struct statx info {};
  ASSERT_EQ(::statx(AT_FDCWD, (root / "plain.txt").c_str(), AT_SYMLINK_NOFOLLOW, STATX_ALL, &info), 0);
  EXPECT_EQ(plain.kind, V3ItemKind::file);
  EXPECT_EQ(plain.size, 5);
  EXPECT_EQ(plain.mtime, info.stx_mtime.tv_sec);
  EXPECT_EQ(plain.fileKey, disk.context.volumeKey + ":" + std::to_string(info.stx_ino));
  // Some file systems record no birth time, and the entry must then have none. The nanoseconds are
  // not padded: 12 s and 5 ns give "12.5", a text to compare for equality, not a decimal number.
  if ((info.stx_mask & STATX_BTIME) != 0) {
    EXPECT_EQ(plain.birth, std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec));
  } else {
    EXPECT_EQ(plain.birth, std::nullopt);
  }
  EXPECT_EQ(IndexDisk::entry("plain.txt", (root / "plain.txt").string(), disk.context, disk.exclusions, disk.options),
            plain);

  // One line in total: the hidden file, the excluded folder, the link and the pipe are left out
  // silently, and the single lookup adds nothing.
  ASSERT_EQ(disk.logLines.size(), 1u);
  EXPECT_EQ(disk.logLines[0], "index: skipped an entry of " + root.string() +
                                  " whose name is not valid UTF-8: bad-\\xff-name");
}

TEST(IndexDisk, SingleEntriesFollowTheListingRules) {
  DiskFixture disk;
  writeFile(disk.root / ".env", "x");
  fs::create_directory(disk.root / "dist");
  fs::create_directory_symlink(disk.root, disk.root / "loop");
  // An absent name gives the same nullopt as the three that exist but are left out.
  for (const char* name : {".env", "dist", "loop", "absent"}) {
    EXPECT_EQ(IndexDisk::entry(name, (disk.root / name).string(), disk.context, disk.exclusions, disk.options),
              std::nullopt)
        << name;
  }
}

TEST(IndexDisk, TellsMissingFromUnreadableFolders) {
  DiskFixture disk;
  writeFile(disk.root / "file", "f");
  fs::create_directory(disk.root / "locked");
  // Opens the scratch folder to other users, so that the unprivileged call below reaches "locked"
  // and fails there, not on the way.
  fs::permissions(disk.scratch.path(), fs::perms(0755));
  fs::permissions(disk.root / "locked", fs::perms::none);

  const auto outcome = [&](const fs::path& path) {
    return IndexDisk::list(path.string(), disk.context, disk.exclusions, disk.options).outcome;
  };
  EXPECT_EQ(outcome(disk.root / "gone"), IndexListing::Outcome::missing);
  EXPECT_EQ(outcome(disk.root / "file"), IndexListing::Outcome::missing);  // no longer a directory
  // Root ignores permission bits, so the listing runs without those privileges; otherwise mode 000
  // would still open.
  EXPECT_EQ(indextest::withoutFileSystemPrivileges([&] { return outcome(disk.root / "locked"); }),
            IndexListing::Outcome::unreadable);
}

TEST(IndexDisk, PackagesNeedAnInnerDotAndAListedSuffix) {
  const std::vector<std::string> suffixes{".photoslibrary", ".app"};
  struct Case {
    const char* name;
    bool package;
  };
  // Tool.APP matches ".app", so case is ignored. "Tool.app." ends in a dot and "photoslibrary" has
  // none before it, so neither matches.
  const Case cases[] = {
      {"Album.photoslibrary", true}, {"Tool.APP", true},  {"Makefile", false},
      {"notes.", false},             {"Tool.app.", false}, {"photoslibrary", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexDisk::isPackage(c.name, suffixes), c.package) << c.name;
  // With no suffixes configured, nothing is a package.
  EXPECT_FALSE(IndexDisk::isPackage("Album.photoslibrary", {}));
}

}  // namespace index_disk_test
}  // namespace kestrova
