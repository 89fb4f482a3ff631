/*
 * Runs one set of cases through two ways of renaming a file without replacing anything: a direct
 * rename, and a link followed by an unlink. A taken destination is an ordinary outcome that is
 * returned, while other failures are thrown as system errors. After a refusal the tests look at
 * both ends, since the source must keep its bytes and the destination its type.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files/ExclusiveRename.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace exclusive_rename_test {

namespace fs = std::filesystem;
using testing::readFile;
using Outcome = ExclusiveRename::Outcome;
using Rename = Outcome (*)(const fs::path&, const fs::path&);

// Both ways of renaming must keep one promise: an entry at the destination is never replaced.
struct Way {
  const char* name;
  Rename rename;
};
const Way kWays[] = {{"renameat2", &ExclusiveRename::rename}, {"link and unlink", &ExclusiveRename::renameByLink}};

TEST(ExclusiveRename, MovesAFileToAFreeNameAndRefusesEveryKindOfExistingEntry) {
  // `make` puts the entry at `at`; `folder` is where the link cases place or name their targets.
  // The lambdas capture nothing, which lets them convert to a plain function pointer.
  struct Occupant {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& folder);
  };
  const Occupant occupants[] = {
      {"file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "theirs"; }},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"dangling link", [](const fs::path& at, const fs::path& folder) { fs::create_symlink(folder / "gone", at); }},
      {"link to a file", [](const fs::path& at, const fs::path& folder) {
         std::ofstream(folder / "target") << "target";
         fs::create_symlink(folder / "target", at);
       }},
  };
  for (const auto& way : kWays) {
    const testing::TemporaryFolder folder;
    std::ofstream(folder / "source") << "ours";
    EXPECT_EQ(way.rename(folder / "source", folder / "free"), Outcome::renamed) << way.name;
    EXPECT_EQ(readFile(folder / "free"), "ours") << way.name;
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "source"))) << way.name;

    for (const auto& occupant : occupants) {
      // Each occupant gets a destination of its own, such as `taken-file`, while `free` serves as
      // the source throughout: a refused rename must leave it in place for the next round.
      const auto destination = folder / (std::string("taken-") + occupant.name);
      occupant.make(destination, folder.path());
      // Taken without following links. For the dangling link, a check that followed it would find
      // nothing there and take the name for free.
      const auto before = fs::symlink_status(destination).type();
      EXPECT_EQ(way.rename(folder / "free", destination), Outcome::destinationExists) << way.name << ", " << occupant.name;
      EXPECT_EQ(readFile(folder / "free"), "ours") << way.name << ", " << occupant.name;
      EXPECT_EQ(fs::symlink_status(destination).type(), before) << way.name << ", " << occupant.name;
    }
  }
}

TEST(ExclusiveRename, OtherFailuresThrowWithTheirErrno) {
  const testing::TemporaryFolder folder;
  for (const auto& way : kWays) {
    try {
      way.rename(folder / "missing", folder / "anywhere");
      ADD_FAILURE() << way.name << " renamed a missing file";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << way.name;
    }
  }
  // The link fallback moves regular files only: a folder would need a real rename.
  fs::create_directory(folder / "folder");
  try {
    ExclusiveRename::renameByLink(folder / "folder", folder / "moved");
    ADD_FAILURE() << "a folder was moved by link";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
  }
  // The refusal must come without side effects: the folder stays and nothing appears under the new
  // name.
  EXPECT_TRUE(fs::is_directory(folder / "folder"));
  EXPECT_FALSE(fs::exists(folder / "moved"));
}

}  // namespace exclusive_rename_test
}  // namespace kestrova
