// Where the tray shows itself: a window until a tray host appears, then the icon; and one tray per
// session, the second start bringing the first forward.

#include "agent/menubar/tray/MenuBarTrayPresence.h"

#include "agent/menubar/tray/MenuBarPopover.h"
#include "agent/menubar/tray/MenuBarSingleInstance.h"
#include "agent/menubar/tray/TrayFixture.h"

namespace kestrova::testing {
namespace menu_bar_tray_presence_test {

class MenuBarTrayPresenceTest : public TrayTest {};

TEST_F(MenuBarTrayPresenceTest, AHostThatAppearsLaterTakesTheIconAndTheWindowGoesWithoutQuitting) {
  bool host = false;
  int hostChecks = 0;
  MenuBarTrayPresence presence(scene(), [&] { ++hostChecks; return host; }, [this] { ++quits_; });
  ASSERT_FALSE(presence.inTray());
  QWidget* window = presence.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(scene().popover().window(), window);

  // Looked for again on a timer, not only at the start: a panel that starts after the tray.
  const int checksBefore = hostChecks;
  ASSERT_TRUE(spin([&] { return hostChecks > checksBefore; }, std::chrono::milliseconds(3 * MenuBarTrayPresence::hostCheckMilliseconds)));
  EXPECT_FALSE(presence.inTray());

  host = true;
  ASSERT_TRUE(spin([&] { return presence.inTray(); }, std::chrono::milliseconds(3 * MenuBarTrayPresence::hostCheckMilliseconds)));
  EXPECT_EQ(presence.window(), nullptr);
  // The popover is the icon's panel now, hidden until asked for; leaving the window ended nothing.
  EXPECT_TRUE(scene().popover().isWindow());
  EXPECT_FALSE(scene().popover().isVisible());
  EXPECT_EQ(quits_, 0);

  presence.bringForward();
  settle();
  EXPECT_TRUE(scene().popover().isVisible());
}

TEST_F(MenuBarTrayPresenceTest, ClosingTheWindowEndsTheRoleOnlyWhileThereIsNoIcon) {
  MenuBarTrayPresence presence(scene(), [] { return false; }, [this] { ++quits_; });
  presence.window()->hide();
  presence.bringForward();  // a second start
  settle();
  EXPECT_TRUE(presence.window()->isVisible());
  presence.window()->close();
  settle();
  EXPECT_EQ(quits_, 1);
}

TEST(MenuBarSingleInstance, ASecondStartFindsTheFirstAndBringsItForward) {
  trayApplication();
  TemporaryFolder runtime;
  const auto folder = runtime / "run";
  auto first = MenuBarSingleInstance::claim(folder);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  QObject context;
  int requests = 0;
  first->listen(context, [&] { ++requests; });

  EXPECT_EQ(MenuBarSingleInstance::claim(folder), nullptr);
  EXPECT_TRUE(MenuBarSingleInstance::bringForward(folder, std::chrono::seconds(5)));
  QElapsedTimer clock;
  clock.start();
  while (requests == 0 && clock.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(requests, 1);

  // The lock goes with the tray: the next start is the first again.
  first.reset();
  auto next = MenuBarSingleInstance::claim(folder);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(MenuBarSingleInstance::bringForward(runtime / "nobody", std::chrono::milliseconds(100)));
}

}  // namespace menu_bar_tray_presence_test
}  // namespace kestrova::testing
