#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files/DirectoryListing.h"
#include "support/DeepFolderChain.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace directory_listing_test {

std::string names(const std::vector<DirectoryEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) text += (text.empty() ? "" : ",") + entry.name + (entry.isDirectory() ? "/" : "");
  return text;
}

// Beyond PATH_MAX a folder still opens and lists, and a failure still carries the errno that tells
// a vanished folder from an unreadable one.
TEST(DirectoryListing, OpensFoldersWhosePathExceedsPathMax) {
  testing::TemporaryFolder scratch;
  testing::DeepFolderChain chain(scratch.path(), 25);
  chain.writeFileAtBottom("b.txt", "b");
  chain.writeFileAtBottom("a.txt", "a");
  chain.makeFolderAtBottom("inner");

  EXPECT_EQ(names(DirectoryListing::read(chain.path(), {})), "a.txt,b.txt,inner/");
  // Doubled and trailing slashes are read as open(2) reads them.
  std::string doubled = scratch.path().string() + "//" + chain.relativePath() + "/inner/";
  EXPECT_EQ(names(DirectoryListing::read(doubled, {})), "");

  struct Case {
    const char* below;
    int error;
  };
  const Case cases[] = {
      {"missing", ENOENT},
      {"missing/deeper", ENOENT},
      {"a.txt", ENOTDIR},
      {"a.txt/deeper", ENOTDIR},
  };
  for (const auto& c : cases) {
    try {
      DirectoryListing::openFolder(chain.path() / c.below);
      ADD_FAILURE() << c.below << " opened";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), c.error) << c.below;
    }
  }
}

}  // namespace directory_listing_test
}  // namespace kestrova
