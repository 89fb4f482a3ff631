/*
 * Builds small trees on disk and checks how a recursive walk and a single-folder listing report
 * them: their order, hidden names, package folders, links and file status. The walk cases flatten
 * a whole traversal into one comma-separated string, so a misplaced, missing or extra entry shows
 * up in a single comparison. Timestamps are then converted to dates, including values too large
 * for a date to hold.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files/DirectoryListing.h"
#include "platform/files/DirectoryWalker.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace directory_walker_test {

// The shared temporary folder, with a short way to plant the files of a tree.
struct Tree : testing::TemporaryFolder {
  const std::filesystem::path& root() const { return path(); }
  void file(const std::string& relative, const std::string& contents = "x") const { write(relative, contents, 0644); }
};

// `skipBelow` is compared with the text after its markers are added, so a package would have to be
// named as `Deck.key[package]`. The skip is requested between two calls of next(), and so applies
// to the entry just delivered.
std::string walk(const std::filesystem::path& start, const DirectoryReadOptions& options,
                 const std::string& skipBelow = "") {
  DirectoryWalker walker(start, options);
  std::string text;
  while (const auto* entry = walker.next()) {
    std::string path;
    for (const auto& component : entry->components) path += (path.empty() ? "" : "/") + component;
    if (entry->entry.isPackage) path += "[package]";
    if (entry->entry.isSymbolicLink()) path += "[link]";
    text += (text.empty() ? "" : ",") + path;
    if (path == skipBelow) walker.skipDescendants();
  }
  return text;
}

TEST(DirectoryWalker, WalksDepthFirstInNameOrderWithoutFollowingLinksOrEnteringPackages) {
  Tree tree;
  tree.file("b/two");
  tree.file("b/one/deep");
  tree.file("a");
  tree.file(".hidden/inside");
  tree.file("Deck.key/Data/slide");
  tree.folder("empty");
  std::filesystem::create_directory_symlink(tree.root() / "b", tree.root() / "c-link");

  // The suffix is in upper case while the folder is `Deck.key`: the match has to ignore case.
  const DirectoryReadOptions options{.skipHidden = true, .packageSuffixes = {".KEY"}};
  // Names sort by byte value, so `D` (0x44) comes before `a` (0x61).
  EXPECT_EQ(walk(tree.root(), options), "Deck.key[package],a,b,b/one,b/one/deep,b/two,c-link[link],empty");
  // Skipping below `b` drops its three descendants, but the walk goes on with the sibling
  // `c-link`.
  EXPECT_EQ(walk(tree.root(), options, "b"), "Deck.key[package],a,b,c-link[link],empty");
  EXPECT_EQ(walk(tree.root(), DirectoryReadOptions{.skipHidden = false, .packageSuffixes = {}}),
            ".hidden,.hidden/inside,Deck.key,Deck.key/Data,Deck.key/Data/slide,a,b,b/one,b/one/deep,b/"
            "two,c-link[link],empty");

  // Entries carry the status of the object itself.
  DirectoryWalker walker(tree.root() / "b", options);
  const auto* first = walker.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->path, tree.root() / "b" / "one");
  EXPECT_TRUE(first->entry.isDirectory());
  const auto* second = walker.next();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->entry.status->type, FileType::regular);
  EXPECT_EQ(second->entry.status->size, 1);

  // The constructor itself throws, before any call of next(), both for a missing start and for one
  // that is a regular file.
  EXPECT_THROW(DirectoryWalker(tree.root() / "missing", options), std::system_error);
  EXPECT_THROW(DirectoryWalker(tree.root() / "a", options), std::system_error);
}

TEST(DirectoryListing, ReportsEachEntrysStatusAndItsOwnFailures) {
  Tree tree;
  tree.file("file", "12345");
  tree.folder("folder");
  std::filesystem::create_symlink(tree.root() / "nowhere", tree.root() / "dangling");

  const auto entries = DirectoryListing::read(tree.root(), DirectoryReadOptions{});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "dangling");
  EXPECT_TRUE(entries[0].isSymbolicLink());  // described itself, not what it names
  EXPECT_EQ(entries[1].status->size, 5);
  EXPECT_TRUE(entries[2].isDirectory());
  EXPECT_THROW(DirectoryListing::read(tree.root() / "nothing", DirectoryReadOptions{}), std::system_error);

  std::error_code error;
  EXPECT_FALSE(FileStatus::read(tree.root() / "nothing", false, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  // `error` still holds the failure of the read before, so the check below also proves that a
  // success clears it.
  const auto status = FileStatus::read(tree.root() / "dangling", false, error);
  ASSERT_TRUE(status);
  EXPECT_FALSE(error);
  struct stat info {};
  ::lstat((tree.root() / "dangling").c_str(), &info);
  EXPECT_EQ(status->inode, info.st_ino);
  EXPECT_EQ(status->device, info.st_dev);
}

TEST(FileTimestamp, ConvertsToDatesAndClampsWhatADateCannotHold) {
  // Nanoseconds count forward even before the epoch: -1 s plus 500,000,000 ns is -500,000 µs.
  EXPECT_EQ((FileTimestamp{-1, 500'000'000}).date(), Date(std::chrono::microseconds(-500'000)));
  // The last 999 ns are cut off, not rounded up into the next second.
  EXPECT_EQ((FileTimestamp{1700000000, 999'999'999}).date(), Date(std::chrono::microseconds(1'700'000'000'999'999)));
  // 2^40 seconds is about 1.1e18 µs and fits in 64 bits; INT64_MAX seconds does not, and must
  // clamp to a later date instead of wrapping round.
  EXPECT_GT((FileTimestamp{INT64_MAX, 0}).date(), (FileTimestamp{1LL << 40, 0}).date());
  EXPECT_LT((FileTimestamp{INT64_MIN, 0}).date(), (FileTimestamp{-(1LL << 40), 0}).date());
}

}  // namespace directory_walker_test
}  // namespace kestrova
