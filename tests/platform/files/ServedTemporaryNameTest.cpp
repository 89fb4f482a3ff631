#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/files/RootDirectories.h"
#include "platform/files/RootDirectory.h"
#include "platform/files/ServedTemporaryFile.h"
#include "platform/files/ServedTemporaryName.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace served_temporary_name_test {

namespace fs = std::filesystem;
using std::chrono::system_clock;

void setModified(const fs::path& path, system_clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ServedTemporaryName, MakesBoundedNamesItRecognisesAndNothingElse) {
  const std::string made = ServedTemporaryName::make("upload");
  EXPECT_TRUE(ServedTemporaryName::matches(made)) << made;
  EXPECT_LE(ServedTemporaryName::make("abcdefghijklmnop").size(), ServedTemporaryName::maxLength);
  EXPECT_THROW(ServedTemporaryName::make("Upper"), std::invalid_argument);
  EXPECT_THROW(ServedTemporaryName::make(""), std::invalid_argument);

  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {".kestrova-v3-" + uuid + ".tmp", true},
      {".kestrova-create-" + uuid + ".tmp", true},
      {"kestrova-v3-" + uuid + ".tmp", false},             // not hidden
      {".kestrova--" + uuid + ".tmp", false},              // no purpose
      {".kestrova-v3-" + uuid.substr(1) + ".tmp", false},  // no UUID
      {".kestrova-v3-" + uuid, false},
      {".kestrova-V3-" + uuid + ".tmp", false},
      {".kestrova-abcdefghijklmnopq-" + uuid + ".tmp", false},  // purpose too long
      {".report.pdf.kestrova-upload-" + uuid, false},          // the earlier form, below
      {".kestrova-v3-not-a-uuid-at-all-but-36-chars-long.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ServedTemporaryName::matches(c.name), c.matches) << c.name;

  // What earlier versions left behind is recognised for the sweep, and nothing like it.
  const Case earlier[] = {
      {".report.pdf.kestrova-upload-" + uuid, true},
      {".a.kestrova-create-" + uuid, true},
      {".kestrova-upload-" + uuid, false},  // no destination name
      {"report.pdf.kestrova-upload-" + uuid, false},
      {".report.pdf.kestrova-cache-" + uuid, false},
      {".report.pdf.kestrova-upload-" + uuid + ".pdf", false},
  };
  for (const auto& c : earlier) EXPECT_EQ(ServedTemporaryName::matchesEarlierForm(c.name), c.matches) << c.name;
}

TEST(ServedTemporaryName, SweepRemovesOnlyOldTemporariesBelowTheRootNeverThroughALink) {
  testing::TemporaryFolder folder;
  const fs::path served = folder.folder("served");
  const fs::path outside = folder.folder("outside");
  const auto now = system_clock::now();
  const auto old = now - std::chrono::hours(2);

  const std::string oldTop = ServedTemporaryName::make("v3");
  const std::string oldDeep = ServedTemporaryName::make("upload");
  const std::string fresh = ServedTemporaryName::make("create");
  const std::string beyondLink = ServedTemporaryName::make("v3");
  const fs::path paths[] = {folder.write("served/" + oldTop, "x"), folder.write("served/a/.hidden/" + oldDeep, "x"),
                            folder.write("served/" + fresh, "x"), folder.write("outside/" + beyondLink, "x"),
                            folder.write("served/keep.txt", "x"), folder.folder("served/" + ServedTemporaryName::make("v3"))};
  for (const auto& path : paths) setModified(path, old);
  setModified(served / fresh, now);
  fs::create_directory_symlink(outside, served / "linkout");

  const auto root = RootDirectory::open(served);
  std::vector<fs::path> younger;
  auto removed = ServedTemporaryName::sweep(*root, now - std::chrono::minutes(10), &younger);
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> expected = {fs::path(oldTop), fs::path("a/.hidden") / oldDeep};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(served / fresh));
  EXPECT_TRUE(fs::exists(outside / beyondLink));
  EXPECT_TRUE(fs::exists(served / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(paths[5]));  // a folder of that name is not a temporary
  EXPECT_EQ(younger, std::vector<fs::path>{fs::path()});

  // The later sweep looks only where a younger one was left, and forgets a folder once it is clear.
  const std::string laterDeep = ServedTemporaryName::make("upload");
  setModified(folder.write("served/a/" + laterDeep, "x"), old);
  EXPECT_TRUE(ServedTemporaryName::sweepFolders(*root, now - std::chrono::minutes(10), younger).empty());
  EXPECT_EQ(younger, std::vector<fs::path>{fs::path()});
  EXPECT_EQ(ServedTemporaryName::sweepFolders(*root, now + std::chrono::minutes(1), younger),
            std::vector<fs::path>{fs::path(fresh)});
  EXPECT_TRUE(younger.empty());
  EXPECT_TRUE(fs::exists(served / "a" / laterDeep));
}

// A write of this process held up long enough for its file to look abandoned (its bytes written
// hours ago by the file's times, the rename still to come) keeps its file through every sweep, and
// is put in place as it was; once dropped, its name is no longer spared.
TEST(ServedTemporaryName, SweepsNeverTakeATemporaryThisProcessIsStillMaking) {
  testing::TemporaryFolder folder;
  const fs::path served = folder.folder("served/Docs");
  const auto old = system_clock::now() - std::chrono::hours(2);
  const auto cutoff = system_clock::now() - std::chrono::minutes(10);
  const RootDirectories roots;  // holds nothing: the file is made plainly in the folder
  const auto root = RootDirectory::open(folder.path() / "served");

  {
    ServedTemporaryFile writing(served / "report.txt", "v3", roots);
    writing.write(bytesOf("new bytes"));
    writing.finish();
    setModified(writing.path(), old);
    EXPECT_TRUE(ServedTemporaryName::claimed(writing.name()));

    std::vector<fs::path> younger;
    EXPECT_TRUE(ServedTemporaryName::sweep(*root, cutoff, &younger).empty());
    EXPECT_EQ(younger, std::vector<fs::path>{fs::path("Docs")});  // looked at again later
    EXPECT_TRUE(ServedTemporaryName::sweepFolders(*root, cutoff, younger).empty());
    EXPECT_EQ(writing.placeExclusively(), ExclusiveRename::Outcome::renamed);
    EXPECT_EQ(testing::readFile(served / "report.txt"), "new bytes");
    EXPECT_FALSE(ServedTemporaryName::claimed(ServedTemporaryName::make("v3")));
  }

  // The same name left behind once its maker let go of it is an orphan like any other.
  std::string leftName;
  {
    ServedTemporaryFile abandoned(served / "draft.txt", "v3", roots);
    leftName = abandoned.name();
    abandoned.release();  // as if its removal had failed
  }
  EXPECT_FALSE(ServedTemporaryName::claimed(leftName));
  setModified(served / leftName, old);
  EXPECT_EQ(ServedTemporaryName::sweep(*root, cutoff), std::vector<fs::path>{fs::path("Docs") / leftName});
}

}  // namespace served_temporary_name_test
}  // namespace kestrova
