/*
 * Tests the desktop entry file that starts a program at login, and the file URIs built for the
 * file manager. An entry is made from a folder and a file name; install writes the file, remove
 * deletes it, and state tells whether it is present, absent or impossible to write. The tests read
 * the written file back as text, since that is what a session sees, and hand one to
 * desktop-file-validate.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/desktop/AutostartEntry.h"
#include "platform/desktop/FileManagerBus.h"
#include "platform/files/WholeFile.h"
#include "platform/process/CommandRunner.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace autostart_entry_test {

using State = AutostartEntry::State;

TEST(AutostartEntry, ExecValuesQuoteWhatTheLauncherWouldReadAsSyntax) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Two escapes stack up: inside quotes a backslash goes before $, " and \, and then the file
  // format doubles every backslash. For /opt/a\b the first step gives two backslashes and the
  // second four, which this C++ literal spells as eight. An apostrophe needs the quotes but no
  // backslash, a percent sign is doubled without quotes, and an empty argument must be quoted or
  // it would vanish.
  const Case cases[] = {
      {{"/usr/bin/KestrovaAgent", "--menu-bar"}, "/usr/bin/KestrovaAgent --menu-bar"},
      {{"/opt/My Apps/agent", "--menu-bar"}, "\"/opt/My Apps/agent\" --menu-bar"},
      {{"/opt/a$b/agent"}, "\"/opt/a\\\\$b/agent\""},  // \$ inside quotes, then the backslash doubled
      {{"/opt/it's/agent"}, "\"/opt/it's/agent\""},
      {{"/opt/a\"b"}, "\"/opt/a\\\\\"b\""},
      {{"/opt/100%/agent"}, "/opt/100%%/agent"},  // never a field code
      {{"/opt/a\\b"}, "\"/opt/a\\\\\\\\b\""},
      {{""}, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartEntry::execValue(c.arguments), c.expected) << c.arguments[0];
}

TEST(AutostartEntry, InstallAndRemoveMoveTheStateBetweenPresentAndAbsent) {
  testing::TemporaryFolder home;
  const AutostartEntry entry(home / "config" / "autostart", "kestrova.desktop");
  EXPECT_EQ(entry.state(), State::absent);  // the folders do not exist yet but can be made

  entry.install("Kestrova", {"/usr/bin/KestrovaAgent", "--menu-bar"});
  EXPECT_EQ(entry.state(), State::present);
  const std::string contents = WholeFile::read(entry.file());
  EXPECT_TRUE(contents.starts_with("[Desktop Entry]\nType=Application\nName=Kestrova\n")) << contents;
  // The line breaks on both sides pin the whole line, so neither a TryExec line nor extra
  // arguments could satisfy the search.
  EXPECT_NE(contents.find("\nExec=/usr/bin/KestrovaAgent --menu-bar\n"), std::string::npos) << contents;

  entry.install("Kestrova", {"/usr/bin/KestrovaAgent", "--menu-bar"});  // again: still one entry
  EXPECT_EQ(entry.state(), State::present);
  entry.remove();
  EXPECT_EQ(entry.state(), State::absent);
  entry.remove();  // an absent entry is fine to remove
  EXPECT_FALSE(std::filesystem::exists(entry.file()));

  // A line break in an argument would end the Exec line and let the rest pass as a line of its
  // own, so install throws and leaves no file behind.
  EXPECT_THROW(entry.install("Kestrova", {"/usr/bin/agent\n--evil"}), std::invalid_argument);
  EXPECT_EQ(entry.state(), State::absent);
}

// A session skips an entry whose program has gone (TryExec) instead of failing on it at every
// login, and shows the entry with the product's icon; the desktop's own validator accepts it.
TEST(AutostartEntry, TheEntryNamesItsProgramAndIconAndValidates) {
  testing::TemporaryFolder home;
  const AutostartEntry entry(home / "autostart", "kestrova.desktop");
  entry.install("Kestrova", {"/opt/my apps/KestrovaAgent", "--menu-bar"}, "kestrova");
  const std::string contents = WholeFile::read(entry.file());
  // TryExec holds a bare path, not a command line, so the space stays unquoted here although Exec
  // needs quotes for it.
  EXPECT_NE(contents.find("\nTryExec=/opt/my apps/KestrovaAgent\n"), std::string::npos) << contents;
  EXPECT_NE(contents.find("\nIcon=kestrova\n"), std::string::npos) << contents;

  Command validate;
  validate.arguments = {"desktop-file-validate", entry.file().string()};
  const CommandResult result = SpawnCommandRunner().run(validate);
  EXPECT_TRUE(result.succeeded()) << result.standardOutput << result.standardError << contents;

  // A command run through a shell names the program the shell runs.
  entry.install("Kestrova agent", {"/bin/sh", "-c", "exec \"$0\" --run-config", "/opt/my apps/KestrovaAgent"}, "kestrova",
                "/opt/my apps/KestrovaAgent");
  // Without the last argument TryExec would name the first word, /bin/sh, which is still there
  // when the agent has gone, and the entry would not be skipped.
  const std::string shelled = WholeFile::read(entry.file());
  EXPECT_NE(shelled.find("\nTryExec=/opt/my apps/KestrovaAgent\n"), std::string::npos) << shelled;

  EXPECT_THROW(entry.install("Kestrova", {}), std::invalid_argument);
}

TEST(AutostartEntry, AFolderThatCannotBeWrittenIsUnwritable) {
  testing::TemporaryFolder home;
  // A plain file in the parent's place stops the folder from being made even for root, so this
  // half of the test holds for every user.
  home.write("config", "a file where the folder should be");
  const AutostartEntry blocked(home / "config" / "autostart", "kestrova.desktop");
  EXPECT_EQ(blocked.state(), State::unwritable);
  EXPECT_THROW(blocked.install("Kestrova", {"/usr/bin/KestrovaAgent"}), std::filesystem::filesystem_error);

  if (::geteuid() != 0) {  // root writes into any folder
    std::filesystem::create_directories(home / "locked" / "autostart");
    // Read and execute without write: the folder can be listed and entered, but no file can be
    // made in it.
    std::filesystem::permissions(home / "locked" / "autostart", std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_exec);
    EXPECT_EQ(AutostartEntry(home / "locked" / "autostart", "kestrova.desktop").state(), State::unwritable);
  }
}

TEST(AutostartEntry, TheFolderFollowsAnAbsoluteConfigHome) {
  EXPECT_EQ(AutostartEntry::folderFor({{"XDG_CONFIG_HOME", "/cfg"}}, "/home/ada"), "/cfg/autostart");
  // A relative value counts as unset, as the XDG base directory rules ask, so the folder falls
  // back to .config in the home.
  EXPECT_EQ(AutostartEntry::folderFor({{"XDG_CONFIG_HOME", "relative"}}, "/home/ada"), "/home/ada/.config/autostart");
  EXPECT_EQ(AutostartEntry::folderFor({}, "/home/ada"), "/home/ada/.config/autostart");
}

TEST(FileManagerBus, FileURIsEscapeEveryByteOutsideThePathCharacters) {
  EXPECT_EQ(FileManagerBus::fileURI("/home/ada/.local/state/Kestrova"), "file:///home/ada/.local/state/Kestrova");
  // Escaping works on UTF-8 bytes, so é becomes the two escapes %C3%A9. The percent sign itself
  // becomes %25, or decoding would not give the path back; slashes stay as they are.
  EXPECT_EQ(FileManagerBus::fileURI("/tmp/a b/%/é#?"), "file:///tmp/a%20b/%25/%C3%A9%23%3F");
}

}  // namespace autostart_entry_test
}  // namespace kestrova
