/*
 * Checks the tray icons, the popover and the folder panel against scripted agent and service
 * states. The icon tests render pictures and compare their pixels. The popover tests change
 * callbacks on api_ or the service state, let the model refresh, and then read labels and widget
 * properties by object name. What the header says depends on both the agent's reply and the
 * service manager's state, so several tests set serviceState_ and the model's value together
 * before refreshing. The last test opens a real modal panel, which a timer has to close before the
 * call can return.
 */
#include "agent/menubar/tray/MenuBarPopover.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>

#include "agent/menubar/tray/MenuBarDialogs.h"
#include "agent/menubar/tray/MenuBarIcons.h"
#include "agent/menubar/tray/MenuBarSettingsWindow.h"
#include "agent/menubar/tray/TrayFixture.h"
#include "platform/files/WholeFile.h"

namespace kestrova::testing {
namespace menu_bar_popover_test {

using State = MenuBarAgentState;

TEST(MenuBarIcons, EachStateHasItsSymbolAndColour) {
  struct Case {
    State state;
    std::string_view symbol;
    MenuBarColor color;
  };
  const Case cases[] = {
      {{State::Running{7}}, "laptopcomputer.and.iphone", MenuBarColor::green},
      {{State::DiskLow{1}}, "externaldrive.badge.exclamationmark", MenuBarColor::orange},
      {{State::NeedsAttention{{MenuBarAgentIssue::TokenMissing{}}}}, "externaldrive.badge.questionmark", MenuBarColor::orange},
      {{State::Checking{}}, "externaldrive", MenuBarColor::secondary},
      {{State::RecoveringFromSleep{}}, "externaldrive.badge.timemachine", MenuBarColor::blue},
      {{State::Stopped{}}, "externaldrive.badge.xmark", MenuBarColor::red},
      {{State::NotSetUp{}}, "externaldrive.badge.plus", MenuBarColor::secondary},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MenuBarIcons::stateSymbol(c.state), c.symbol) << c.state.title();
    EXPECT_EQ(MenuBarIcons::stateColor(c.state), c.color) << c.state.title();
    // Every symbol the tray shows has a theme name or is drawn: never an empty icon.
    trayApplication();
    EXPECT_FALSE(MenuBarIcons::icon(c.symbol, c.color).isNull()) << c.symbol;
  }
}

// How many pixels of the image are not transparent.
int opaquePixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    // Any alpha above 0 counts, so the half-transparent pixels along an antialiased edge are
    // included.
    for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  return count;
}

TEST(MenuBarIcons, EachSymbolAndEachTrayStateHasAPictureOfItsOwn) {
  // Pixmaps need a QGuiApplication, and this is a plain TEST without the fixture, so the call has
  // to come before the first icon is rendered.
  trayApplication();
  // Folders, phones, tablets and the application each look like themselves: no two alike.
  std::vector<QImage> pictures;
  // All six symbols are drawn in the same colour, so only their shapes can make the pictures
  // differ.
  for (const char* symbol : {"folder.fill", "iphone", "ipad", "laptopcomputer.and.iphone", "gearshape", "qrcode"}) {
    pictures.push_back(MenuBarIcons::icon(symbol, MenuBarColor::accent).pixmap(24, 24).toImage());
  }
  // The tray's icon tells the states apart at the smallest size a panel uses.
  for (const State& state : {State{State::Running{1}}, State{State::DiskLow{1}}, State{State::NeedsAttention{{MenuBarAgentIssue::TokenMissing{}}}},
                             State{State::Checking{}}, State{State::RecoveringFromSleep{}}, State{State::Stopped{}}}) {
    const QImage small = MenuBarIcons::trayIcon(state).pixmap(16, 16).toImage();
    // Integer division makes the limit 256 / 5 = 51, so at least 52 of the 256 pixels must show
    // something.
    EXPECT_GT(opaquePixels(small), 16 * 16 / 5) << state.title();  // a picture, not a speck
    pictures.push_back(MenuBarIcons::trayIcon(state).pixmap(22, 22).toImage());
  }
  // Compares each pair once. Starting second after first keeps a picture from being compared with
  // itself; 6 symbols and 6 states give 12 pictures and 66 pairs.
  for (std::size_t first = 0; first < pictures.size(); ++first) {
    for (std::size_t second = first + 1; second < pictures.size(); ++second) {
      EXPECT_NE(pictures[first], pictures[second]) << first << " and " << second;
    }
  }
}

// Pixels of two pictures of one size whose colours lie far apart (beyond antialiasing's blur).
int clearlyDifferentPixels(const QImage& first, const QImage& second) {
  // Both images must have the same size, since the loops take their bounds from the first one
  // alone.
  int count = 0;
  for (int y = 0; y < first.height(); ++y) {
    for (int x = 0; x < first.width(); ++x) {
      const QColor a = first.pixelColor(x, y);
      const QColor b = second.pixelColor(x, y);
      // The sum of the four channel differences runs from 0 to 1020, and a pixel counts only above
      // 150. Differences of 40, 40, 40 and 30 add up to 150 and are still ignored, while opaque
      // black against transparent black gives 255 and counts.
      const int distance = std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) +
                           std::abs(a.alpha() - b.alpha());
      count += distance > 150 ? 1 : 0;
    }
  }
  return count;
}

// At 16 pixels every state's badge is told apart from every other's by more than a pixel or two,
// and the states that know nothing bad still wear a badge that stands out from the drive.
TEST(MenuBarIcons, TheTrayStatesAreToldApartAtSixteenPixels) {
  trayApplication();
  // The order matters: the brightness check below picks Checking and NotSetUp by their positions,
  // 2 and 5. A state inserted before either of them means changing those numbers too.
  const std::vector<State> states = {State{State::DiskLow{1}}, State{State::NeedsAttention{{MenuBarAgentIssue::TokenMissing{}}}},
                                     State{State::Checking{}},  State{State::RecoveringFromSleep{}},
                                     State{State::Stopped{}},   State{State::NotSetUp{}}};
  std::vector<QImage> small;
  for (const State& state : states) {
    small.push_back(MenuBarIcons::trayIcon(state).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32));
  }
  for (std::size_t first = 0; first < states.size(); ++first) {
    for (std::size_t second = first + 1; second < states.size(); ++second) {
      // Eight pixels are about 3% of the 256 in a 16 × 16 icon, enough to rule out a difference of
      // one stray dot.
      EXPECT_GE(clearlyDifferentPixels(small[first], small[second]), 8)
          << states[first].title() << " and " << states[second].title();
    }
  }
  // Checking and not set up: a light badge on the grey drive, not a dark one lost in it.
  for (const std::size_t neutral : {std::size_t{2}, std::size_t{5}}) {
    int light = 0;
    for (int y = 8; y < 16; ++y) {
      // Looks only at the lower right quarter, x and y from 8 to 15, where the badge is expected.
      // A pixel counts when it is both bright and nearly opaque; the alpha test keeps out faint
      // edge pixels that merely have a light colour.
      for (int x = 8; x < 16; ++x) light += qGray(small[neutral].pixel(x, y)) > 200 && qAlpha(small[neutral].pixel(x, y)) > 200;
    }
    // The quarter has 8 × 8 = 64 pixels, so 16 means that at least a quarter of it is light.
    EXPECT_GE(light, 16) << states[neutral].title();
  }
}

// The smallest rectangle holding the image's opaque pixels.
QRect opaqueBounds(const QImage& image) {
  // Starts as a null rectangle. Uniting a null QRect with another gives the other one, so the
  // first opaque pixel sets the bounds instead of stretching them from the origin. An image with
  // no such pixel returns the null rectangle, whose width and height are 0.
  QRect bounds;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > 0) bounds |= QRect(x, y, 1, 1);
    }
  }
  return bounds;
}

TEST(MenuBarIcons, TheDriveFillsTheSmallestTrayIcon) {
  trayApplication();
  // At 16 pixels the drive once took about 10 by 6 of them: too small beside a panel's other icons.
  for (const State& state : {State{State::DiskLow{1}}, State{State::NeedsAttention{{MenuBarAgentIssue::TokenMissing{}}}},
                             State{State::Checking{}}, State{State::RecoveringFromSleep{}}, State{State::Stopped{}}}) {
    const QRect bounds = opaqueBounds(MenuBarIcons::trayIcon(state).pixmap(16, 16).toImage());
    // The bounds span drive and badge together. Opaque pixels from column 1 to column 14 give a
    // width of 14, which just passes, leaving room for one empty column on each side.
    EXPECT_GE(bounds.width(), 14) << state.title();
    EXPECT_GE(bounds.height(), 13) << state.title();
  }
}

class MenuBarPopoverTest : public TrayTest {
 protected:
  MenuBarPopover& popover() { return scene().popover(); }
  std::string stateTitle() { return text(find<QLabel>(popover(), "menu-bar-state")); }
  // The dot has no text to read, so its colour is taken from an int property; callers cast
  // MenuBarColor to int to compare. The lookup is dereferenced at once, so the dot must exist in
  // every state in which this is called.
  int stateDotColor() { return find(popover(), "menu-bar-state-dot")->property("color").toInt(); }
};

TEST_F(MenuBarPopoverTest, HeaderFollowsTheAgentsState) {
  // Read before any refresh, this is what the popover shows while it has heard nothing from the
  // agent. It must stay ahead of the first refresh() to mean that.
  EXPECT_EQ(stateTitle(), "Checking…");
  EXPECT_EQ(stateDotColor(), static_cast<int>(MenuBarColor::secondary));

  finish(model().refresh());
  EXPECT_EQ(stateTitle(), "Running");
  EXPECT_EQ(stateDotColor(), static_cast<int>(MenuBarColor::green));
  // The 7 comes from the fixture's default replies, as this test has scripted nothing so far.
  EXPECT_EQ(text(find<QLabel>(popover(), "menu-bar-detail")), "Serving 7 items.");

  api_->script([](ScriptedAgentAPI& api) {
    api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  });
  // The service manager says it runs the agent that does not answer: the title and the dot alike.
  finish(model().refresh());
  EXPECT_EQ(stateTitle(), "Not Responding");
  EXPECT_EQ(stateDotColor(), static_cast<int>(MenuBarColor::orange));
  // The fixture's service state and the model's value change together, so the refresh that follows
  // finds the two in agreement. The agent is still unreachable here; only the service state turns
  // "Not Responding" into "Stopped".
  serviceState_ = AgentService::State::stopped;
  model().setAgentServiceState(AgentService::State::stopped);
  finish(model().refresh());
  EXPECT_EQ(stateTitle(), "Stopped");
  EXPECT_EQ(stateDotColor(), static_cast<int>(MenuBarColor::red));
}

TEST_F(MenuBarPopoverTest, GearMenuHoldsItsItemsInOrderAndQuitEndsTheApplication) {
  std::vector<std::string> items;
  QAction* quit = nullptr;
  for (QAction* action : popover().gearMenu().actions()) {
    // Separators are written as a dash, so a single comparison checks the texts, their order and
    // the place of the divider.
    items.push_back(action->isSeparator() ? "—" : action->text().toStdString());
    if (action->text() == "Quit") quit = action;
  }
  // No updater on this platform: no "Check for Updates…".
  EXPECT_EQ(items, (std::vector<std::string>{"Settings…", "Show Logs", "Restart Agent", "—", "Quit"}));
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut().toString().toStdString(), "Ctrl+Q");
  quit->trigger();
  // The fixture counts the request to quit, which lets the test carry on with the other items.
  EXPECT_EQ(quits_, 1);

  popover().gearMenu().actions()[0]->trigger();  // Settings…
  EXPECT_TRUE(scene().settings().isVisible());
  // The menu item's ellipsis says a window opens; the window's title goes without it.
  EXPECT_EQ(scene().settings().windowTitle().toStdString(), "Settings");
  scene().settings().close();

  popover().gearMenu().actions()[2]->trigger();  // Restart Agent
  // Triggering the action returns nothing to wait on, so the log is polled until the restart has
  // been asked for.
  EXPECT_TRUE(spin([&] { return log_.count("restartAgent com.norrit.tovrel.agent") == 1; }));
}

TEST_F(MenuBarPopoverTest, BannerOffersToStartSharingUntilTheServiceRuns) {
  api_->status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  serviceState_ = AgentService::State::notInstalled;
  finish(model().refresh());
  ASSERT_NE(find(popover(), "menu-bar-banner"), nullptr);
  EXPECT_EQ(find(popover(), "menu-bar-detail"), nullptr);
  // The header says "Not set up yet"; the banner says what to do about it.
  EXPECT_EQ(text(find<QLabel>(popover(), "menu-bar-banner-text")),
            "Sharing is not set up for this user yet. Choose Start Sharing to set it up.");
  auto* button = find<QPushButton>(popover(), "menu-bar-banner-button");
  EXPECT_EQ(text(button), "Start Sharing");
  // Nothing is waited for here: the installation parks in its 2 s pause, before the agent's status
  // is read, so the popover says it is starting, with nothing to press, while it runs.
  sleeper_->gate();
  button->click();
  EXPECT_TRUE(spin([&] { return log_.count("install") == 1; }));
  // Title and missing button are tested in one condition, so the wait ends only when both hold at
  // the same moment.
  EXPECT_TRUE(spin([&] { return stateTitle() == "Starting…" && find(popover(), "menu-bar-banner-button") == nullptr; }));
  EXPECT_EQ(text(find<QLabel>(popover(), "menu-bar-detail")), "The agent is starting. This can take a moment.");
  sleeper_->release();
  // The installation has to be over before the failing status is scripted below, or its own
  // reading of the status could meet that failure.
  EXPECT_TRUE(spin([&] { return !model().isInstallingAgent(); }));
  // The agent it started stops again: the banner comes back, worded for a service awaiting approval.
  api_->script([](ScriptedAgentAPI& api) {
    api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  });
  finish(model().refresh());

  // Only the model is told, and no refresh follows: a change of service state by itself has to
  // reword the banner and its button.
  model().setAgentServiceState(AgentService::State::needsApproval);
  settle();
  EXPECT_EQ(text(find<QLabel>(popover(), "menu-bar-banner-text")), "Allow it in System Settings › General › Login Items.");
  EXPECT_EQ(text(find<QPushButton>(popover(), "menu-bar-banner-button")), "Open Login Items");

  serviceState_ = AgentService::State::running;
  api_->script([this](ScriptedAgentAPI& api) { api.status_ = [this] { return runningStatus(); }; });
  model().setAgentServiceState(AgentService::State::running);
  finish(model().refresh());
  EXPECT_EQ(find(popover(), "menu-bar-banner"), nullptr);
}

TEST_F(MenuBarPopoverTest, TheStatusLineSaysWhatTheAgentAndTheServiceManagerTell) {
  // The declared return type is what lets a lambda that only throws fit Case::status. The two
  // errors stand for different situations: here nothing answers, while in otherProgram something
  // answers that is not the agent.
  const auto stopped = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  const auto otherProgram = []() -> MenuBarAgentStatus {
    throw MenuBarAgentError::of(MenuBarAgentError::Case::notSupported);
  };
  // Only the status word is set and the other fields keep their defaults. The agent does answer,
  // so the expected result is a detail line about the issue and no banner.
  const auto degraded = [] {
    MenuBarAgentStatus status;
    status.status = "degraded";
    return status;
  };
  // Must be set before the table is built, because the row for the failed service dereferences it
  // while the array is being initialised.
  lastLogLine_ = "Failed to bind LAN API on 0.0.0.0:18783: Address already in use";
  using Service = AgentService::State;
  // One row is one pairing of an agent reply with a service state. The reply goes first: a healthy
  // agent shows "Running" even with no service installed. With Service::failed, an unreachable
  // agent brings up the last log line, while a notSupported reply names the occupied port instead,
  // although the same log line is still set.
  struct Case {
    const char* what;
    std::function<MenuBarAgentStatus()> status;
    Service service;
    std::string title;
    std::string line;        // the detail line, or the banner's text
    std::string bannerButton;  // empty: no banner
  };
  // The total served is the folder rows' own: Photos' 12 items, whatever the status document counts.
  const Case cases[] = {
      {"running from a terminal, no service", [this] { return runningStatus(); }, Service::notInstalled, "Running",
       "Serving 12 items.", ""},
      {"running, no service manager", [this] { return runningStatus(); }, Service::unavailable, "Running",
       "Serving 12 items.", ""},
      {"answering with an issue", degraded, Service::unavailable, "Needs Attention", "The folder snapshot is unavailable.", ""},
      {"the service still starting it", stopped, Service::running, "Not Responding", "The agent is not responding.", ""},
      {"stopped, never set up", stopped, Service::notInstalled, "Not set up yet",
       "Sharing is not set up for this user yet. Choose Start Sharing to set it up.", "Start Sharing"},
      {"stopped, no service manager", stopped, Service::unavailable, "Stopped",
       "Sharing is stopped. Choose Start Sharing to start it again.", "Start Sharing"},
      {"the service stopped", stopped, Service::stopped, "Stopped",
       "Sharing is stopped. Choose Start Sharing to start it again.", "Start Sharing"},
      {"the service failed", stopped, Service::failed, "Failed", "Sharing stopped after an error: " + *lastLogLine_,
       "Start Sharing"},
      {"another program on the port", otherProgram, Service::failed, "Needs Attention",
       "Another program answers on port 18783, so the agent cannot serve there. Quit that program, then choose Start "
       "Sharing.",
       "Start Sharing"},
  };
  api_->script([](ScriptedAgentAPI& api) {
    api.overview_ = [] {
      AgentLocalOverviewPayload overview;
      overview.roots.push_back({"/home/u/Photos/", "Photos", 12, true, std::nullopt});
      return overview;
    };
  });
  // The rows share one popover and one model. Each therefore replaces the reply, the service state
  // and the model's value before it refreshes; anything left from the row before would mix two
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api_->script([&](ScriptedAgentAPI& api) { api.status_ = c.status; });
    serviceState_ = c.service;
    model().setAgentServiceState(c.service);
    finish(model().refresh());
    EXPECT_EQ(stateTitle(), c.title);
    // The detail line and the banner exclude each other, so each branch also checks that the other
    // widget is absent.
    if (c.bannerButton.empty()) {
      EXPECT_EQ(find(popover(), "menu-bar-banner"), nullptr);
      EXPECT_EQ(text(find<QLabel>(popover(), "menu-bar-detail")), c.line);
    } else {
      EXPECT_EQ(find(popover(), "menu-bar-detail"), nullptr);
      EXPECT_EQ(text(find<QLabel>(popover(), "menu-bar-banner-text")), c.line);
      EXPECT_EQ(text(find<QPushButton>(popover(), "menu-bar-banner-button")), c.bannerButton);
    }
  }
}

TEST_F(MenuBarPopoverTest, TheWidthStaysFixedWhateverItShows) {
  // The popover has to be shown for its layout to run; the sizes read below are laid-out sizes.
  popover().show();
  // 120 letters without a space give word wrapping no place to break, so the row has to shorten
  // the name to keep the width.
  const std::string longName(120, 'n');
  const auto everyLabelFits = [&] {
    for (QLabel* label : popover().findChildren<QLabel*>()) {
      if (!label->isVisibleTo(&popover())) continue;
      // mapTo() turns the label's own origin into popover coordinates, which makes the check work
      // for labels nested several widgets deep. Labels that are hidden are skipped above, as their
      // geometry need not be up to date.
      const QRect inPopover(label->mapTo(&popover(), QPoint(0, 0)), label->size());
      EXPECT_TRUE(popover().rect().contains(inPopover)) << text(label);
      // A label is as high as its text needs at the width it was given.
      if (label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << text(label);
      }
    }
  };
  // Settles first so that pending layout work is done, then holds the actual size against the size
  // hint. The width must be the constant in both, while the height has to follow the content: a
  // popover that kept the height of an earlier, longer state would fail here.
  const auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    settle();
    EXPECT_EQ(popover().width(), MenuBarPopover::fixedWidth);
    EXPECT_EQ(popover().sizeHint().width(), MenuBarPopover::fixedWidth);
    EXPECT_EQ(popover().height(), popover().sizeHint().height());
    everyLabelFits();
  };
  check("checking");
  api_->script([&](ScriptedAgentAPI& api) {
    api.overview_ = [&] {
      AgentLocalOverviewPayload overview;
      overview.roots.push_back({"/home/u/" + longName + "/", longName, 1'234'567, true, std::nullopt});
      return overview;
    };
    api.devices_ = [&] {
      auto phone = device("P", 100);
      phone.displayName = longName;
      return std::vector<AgentPairedDevicePayload>{phone};
    };
  });
  finish(model().refresh());
  check("long folder and device names");
  const auto folderName = find<QLabel>(popover(), "menu-bar-folder-name");
  ASSERT_NE(folderName, nullptr);
  EXPECT_EQ(folderName->toolTip().toStdString(), longName);  // shortened on screen, whole on hover

  api_->script([](ScriptedAgentAPI& api) {
    api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  });
  serviceState_ = AgentService::State::unavailable;
  model().setAgentServiceState(AgentService::State::unavailable);
  // The failure is only prepared here and comes into play with restartAgent() below. Its message
  // joins 400 letters that offer no break to a few ordinary words, so the notice has to cope with
  // both.
  system_->restart_ = [](const std::string&) { throw std::runtime_error(std::string(400, 'x') + " with words in it"); };
  finish(model().refresh());
  check("stopped, with the banner");
  serviceState_ = AgentService::State::running;
  finish(model().restartAgent());
  ASSERT_NE(find(popover(), "menu-bar-notice"), nullptr);
  check("a long failure notice");
  popover().hide();
}

TEST(MenuBarPopoverPlacement, ThePanelOpensBesideTheIconInsideTheScreen) {
  const QRect room(0, 27, 1280, 773);  // a 1280 × 800 screen under a 27-pixel top panel
  const QSize panel(320, 420);
  struct Case {
    const char* what;
    QRect icon;
    QPoint expected;
  };
  // An icon at x 600 covers columns 600 to 623, so its centre is 611, and half the panel's width
  // to the left is 611 - 160 = 451. At the top right corner the same sum gives 1101, which is
  // pulled back to 1280 - 320 = 960; at the left edge it gives -149, which becomes 0. Four rows
  // stay free between icon and panel: the icon ends at row 25 and the panel starts at 30, or,
  // above a bottom panel, 776 - 4 - 420 = 352.
  const Case cases[] = {
      {"icon in the middle of a top panel", QRect(600, 2, 24, 24), QPoint(451, 30)},
      {"icon at the top right corner", QRect(1250, 2, 24, 24), QPoint(960, 30)},
      {"icon at the left edge", QRect(0, 2, 24, 24), QPoint(0, 30)},
      {"icon in a bottom panel", QRect(1250, 776, 24, 24), QPoint(960, 352)},
  };
  for (const auto& c : cases) {
    const QRect frame = MenuBarPopover::placement(c.icon, panel, room);
    EXPECT_EQ(frame.topLeft(), c.expected) << c.what;
    EXPECT_TRUE(room.contains(frame)) << c.what;
  }
  // A panel taller than the screen starts at its top rather than above it.
  EXPECT_EQ(MenuBarPopover::placement(QRect(600, 2, 24, 24), QSize(320, 900), room).top(), room.top());
}

TEST_F(MenuBarPopoverTest, DeviceRowsNameAndPictureEachDevice) {
  // The placeholder stands in until a reply brings devices, and the last check of the test makes
  // sure it has gone.
  EXPECT_NE(find(popover(), "menu-bar-devices-empty"), nullptr);
  api_->devices_ = [] {
    auto tablet = device("T", 300);
    tablet.platform = "iPad";
    auto lowerCase = device("L", 200);
    lowerCase.platform = "ipad";  // only the exact platform name shows the tablet
    auto nameless = device("N-1", 100);
    // With an empty display name the row falls back on the device's id, hence "N-1" among the
    // expected names.
    nameless.displayName = "";
    return std::vector<AgentPairedDevicePayload>{tablet, lowerCase, nameless};
  };
  finish(model().refreshDevices());
  std::vector<std::string> names, symbols;
  for (QWidget* row : findAll(popover(), "menu-bar-device-row")) {
    names.push_back(text(find<QLabel>(*row, "menu-bar-device-name")));
    symbols.push_back(find(*row, "menu-bar-device-icon")->property("symbol").toString().toStdString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Phone T", "Phone L", "N-1"}));
  EXPECT_EQ(symbols, (std::vector<std::string>{"ipad", "iphone", "iphone"}));
  EXPECT_EQ(find(popover(), "menu-bar-devices-empty"), nullptr);
}

TEST_F(MenuBarPopoverTest, FolderRowsShowAccessAndExplainThemselvesOnHover) {
  EXPECT_NE(find(popover(), "menu-bar-folders-empty"), nullptr);
  api_->overview_ = [] {
    AgentLocalOverviewPayload overview;
    overview.roots.push_back({"/home/u/Photos/", "Photos", 12, true, std::nullopt});
    // The unreadable folder has no item count but a reason. The row then shows that reason on
    // hover instead of the path, changes its icon and colours its subtitle orange.
    overview.roots.push_back({"/media/gone/", "gone", std::nullopt, false, "The folder is missing"});
    return overview;
  };
  finish(model().refresh());
  const auto rows = findAll(popover(), "menu-bar-folder-row");
  // Stops the test on a wrong count, because the rows are indexed directly below.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->toolTip().toStdString(), "/home/u/Photos/");
  EXPECT_EQ(find(*rows[0], "menu-bar-folder-icon")->property("symbol").toString(), "folder.fill");
  EXPECT_EQ(text(find<QLabel>(*rows[0], "menu-bar-folder-subtitle")), "12 items");
  EXPECT_EQ(rows[1]->toolTip().toStdString(), "The folder is missing");
  EXPECT_EQ(find(*rows[1], "menu-bar-folder-icon")->property("symbol").toString(), "folder.badge.questionmark");
  EXPECT_EQ(find(*rows[1], "menu-bar-folder-subtitle")->property("color").toInt(), static_cast<int>(MenuBarColor::orange));
  EXPECT_EQ(find(popover(), "menu-bar-folders-empty"), nullptr);
}

TEST_F(MenuBarPopoverTest, NoticeIsRedOnlyForErrors) {
  EXPECT_EQ(find(popover(), "menu-bar-notice"), nullptr);
  // Revoking a device succeeds here and still leaves a notice, which makes it the plain case to
  // set against the failed restart below.
  finish(model().revokeDevice(device("P", 1)));
  auto* notice = find<QLabel>(popover(), "menu-bar-notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->property("color").toInt(), static_cast<int>(MenuBarColor::secondary)) << text(notice);

  system_->restart_ = [](const std::string&) { throw std::runtime_error("no systemd"); };
  finish(model().restartAgent());
  // Looked up again because the popover may have replaced the label since; the earlier pointer
  // must not be used after the model has changed.
  notice = find<QLabel>(popover(), "menu-bar-notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->property("color").toInt(), static_cast<int>(MenuBarColor::red)) << text(notice);
}

TEST_F(MenuBarPopoverTest, AddButtonAddsTheFolderThePanelReturns) {
  const auto folder = home_ / "Music";
  std::filesystem::create_directories(folder);
  // The answers are used up in order, one for each panel: the first click is cancelled, the second
  // gets the folder.
  dialogs_.folderAnswers = {std::nullopt, folder};
  auto* add = find<QToolButton>(popover(), "menu-bar-add-folder");
  add->click();  // cancelled: nothing happens
  settle();
  EXPECT_FALSE(std::filesystem::exists(dependencies_.configuration.rootsFile));
  add->click();
  // Both conditions are needed before the file is read: the agent has been asked for a new
  // snapshot and the model has finished adding.
  EXPECT_TRUE(spin([&] { return log_.count("refreshSnapshot") == 1 && !model().isAddingFolder(); }));
  EXPECT_NE(WholeFile::read(dependencies_.configuration.rootsFile).find("Music"), std::string::npos);
  // The cancelled panel is recorded as well, so two clicks make two entries.
  ASSERT_EQ(dialogs_.panels.size(), 2u);
  EXPECT_EQ(dialogs_.panels[0].prompt, "Use This Folder");
  // The panel sits over the window that asked, not alone on the screen.
  EXPECT_EQ(dialogs_.panels[0].parent, popover().window());
}

// The panel the popover's "+" opens sits whole on the screen, whatever asked for it: a popover
// closing as the panel takes the focus, or the tray icon's 1×1 anchor at the screen's right edge,
// is no window to sit over.
TEST(MenuBarDialogs, TheFolderPanelSitsWholeOnTheScreen) {
  trayApplication();
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect room = screen->availableGeometry();
  QWidget anchor(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  // QRect::right() is the last column inside the rectangle, so a screen 1280 wide starting at 0
  // puts the anchor at column 1279. It is never shown and so offers no window to sit over.
  anchor.setGeometry(room.right(), room.top(), 1, 1);  // hidden, at the top right corner
  QWidget shownWindow;
  shownWindow.setGeometry(room.right() - 150, room.top() + 20, 300, 200);  // half off the right edge
  shownWindow.show();
  // The cast gives all three entries the type QWidget*; with a bare nullptr the list's element
  // type could not be deduced.
  for (QWidget* parent : {static_cast<QWidget*>(nullptr), &anchor, &shownWindow}) {
    SCOPED_TRACE(parent == nullptr ? "no parent" : parent == &anchor ? "the hidden anchor" : "a window half off screen");
    QRect placed;
    // chooseFolder() does not return while its modal panel is open, so the timer is set beforehand
    // and fires inside the panel's own event loop. It notes the frame first and then closes the
    // panel, which counts as cancelling and gives the std::nullopt expected below.
    QTimer::singleShot(100, [&] {
      if (QWidget* panel = QApplication::activeModalWidget()) {
        placed = panel->frameGeometry();
        panel->close();
      }
    });
    LiveMenuBarDialogs dialogs;
    EXPECT_EQ(dialogs.chooseFolder({"Choose", "Use This Folder", "", parent}), std::nullopt);
    // The rectangle stays empty if the timer found no modal widget, so a panel that never appeared
    // is reported as such and not as a misplaced one.
    ASSERT_FALSE(placed.isEmpty()) << "no panel showed";
    EXPECT_TRUE(room.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                       << placed.height() << " in " << room.width() << "x" << room.height();
  }
}

}  // namespace menu_bar_popover_test
}  // namespace kestrova::testing
