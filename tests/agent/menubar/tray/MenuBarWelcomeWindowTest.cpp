#include "agent/menubar/tray/MenuBarWelcomeWindow.h"

#include <QPushButton>
#include <QTest>
#include <fstream>

#include "agent/menubar/tray/TrayFixture.h"

namespace kestrova::testing {
namespace menu_bar_welcome_window_test {

class MenuBarWelcomeTest : public TrayTest {
 protected:
  MenuBarWelcomeTest() {
    system_->setLaunchAtLogin_ = [this](bool enabled) {
      log_.add(enabled ? "login item on" : "login item off");
      return enabled ? MenuBarLoginItemStatus::enabled : MenuBarLoginItemStatus::disabled;
    };
    // The agent shares what the roots file names, listing each folder as it does: standardized,
    // with a trailing "/".
    api_->overview_ = [this] {
      AgentLocalOverviewPayload overview;
      std::error_code missing;
      if (!std::filesystem::exists(dependencies_.configuration.rootsFile, missing)) return overview;
      for (const auto& entry : SelectedRoots::read(dependencies_.configuration.rootsFile).roots) {
        overview.roots.push_back({standardizedFolderPath(entry.path), std::filesystem::path(entry.path).filename().string(),
                                  0, true, std::nullopt});
      }
      return overview;
    };
    for (const char* name : {"Documents", "Desktop"}) {
      suggestedFolders_.push_back(home_ / name);
      std::filesystem::create_directories(home_ / name);
    }
  }

  MenuBarWelcomeWindowController& controller() { return scene().welcome(); }
  MenuBarWelcomeView& view() { return *controller().view(); }
  QPushButton* primary() { return find<QPushButton>(view(), "welcome-primary"); }
  QPushButton* later() { return find<QPushButton>(view(), "welcome-later"); }
  std::vector<QPushButton*> suggestedRows() { return findAll<QPushButton>(view(), "welcome-suggested-row"); }
  bool completed() { return environment_.defaults->boolValue("welcomeCompleted"); }
  std::size_t rootCount() { return model().roots().size(); }
};

TEST_F(MenuBarWelcomeTest, ShowsOnlyOnAFirstRunWithoutAService) {
  struct Case {
    const char* name;
    bool completed;
    AgentService::State service;
    bool scriptAgent;
    bool expected;
  };
  const Case cases[] = {
      {"first run", false, AgentService::State::notInstalled, false, true},
      {"unavailable service", false, AgentService::State::unavailable, false, true},
      {"completed before", true, AgentService::State::notInstalled, false, false},
      {"service running", false, AgentService::State::running, false, false},
      {"service set up, stopped", false, AgentService::State::stopped, false, false},
      {"service set up, failed", false, AgentService::State::failed, false, false},
      {"script agent present", false, AgentService::State::notInstalled, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scene_.reset();
    freshModel();
    serviceState_ = c.service;
    environment_.defaults->setBool("welcomeCompleted", c.completed);
    const auto plist = paths().legacyLaunchAgentPlist();
    std::filesystem::remove(plist);
    if (c.scriptAgent) {
      std::filesystem::create_directories(plist.parent_path());
      std::ofstream(plist) << "<plist/>";
    }
    EXPECT_EQ(MenuBarWelcomeWindowController::shouldShow(scene()), c.expected);
  }
}

TEST_F(MenuBarWelcomeTest, StartUpPollsAndOpensTheFlowOnlyOnAFirstRun) {
  for (const bool completedBefore : {false, true}) {
    SCOPED_TRACE(completedBefore);
    scene_.reset();
    freshModel();
    serviceState_ = AgentService::State::notInstalled;
    environment_.defaults->setBool("welcomeCompleted", completedBefore);
    sleeper_->gate();  // the polling loop parks after its first cycle
    scene().startUp();
    EXPECT_TRUE(spin([&] { return log_.count("status") >= 1; }));
    // The flow's decision comes once the takeover check has finished, which takes no time here.
    spin([&] { return controller().window() != nullptr; }, std::chrono::milliseconds(500));
    const QWidget* window = controller().window();
    EXPECT_EQ(window != nullptr && window->isVisible(), !completedBefore);
  }
}

TEST_F(MenuBarWelcomeTest, StepsAreGatedAndDoneRecordsCompletion) {
  controller().show();
  EXPECT_EQ(view().step(), 0);
  EXPECT_EQ(text(primary()), "Get Started");
  EXPECT_TRUE(later()->isVisible());
  primary()->click();

  // Folders: the primary button waits for a shared folder.
  ASSERT_EQ(view().step(), 1);
  settle();
  EXPECT_EQ(text(primary()), "Continue");
  EXPECT_FALSE(primary()->isEnabled());
  ASSERT_EQ(suggestedRows().size(), 2u);
  suggestedRows()[0]->click();
  ASSERT_TRUE(spin([&] { return rootCount() == 1 && !model().isAddingFolder(); }));
  EXPECT_TRUE(suggestedRows()[0]->property("shared").toBool());
  EXPECT_FALSE(suggestedRows()[1]->property("shared").toBool());
  EXPECT_TRUE(primary()->isEnabled());
  suggestedRows()[0]->click();  // shared already: stops sharing it
  ASSERT_TRUE(spin([&] { return rootCount() == 0 && !model().isAddingFolder(); }));
  EXPECT_FALSE(primary()->isEnabled());
  suggestedRows()[0]->click();  // and shares it again
  ASSERT_TRUE(spin([&] { return rootCount() == 1 && !model().isAddingFolder(); }));

  // Background: the service already runs, so nothing is installed, but the login item is turned on.
  primary()->click();
  ASSERT_EQ(view().step(), 2);
  EXPECT_TRUE(spin([&] { return log_.count("login item on") == 1; }));
  EXPECT_EQ(log_.count("install"), 0u);
  EXPECT_EQ(text(find<QLabel>(view(), "welcome-service-text")), "Running in the background");

  // Connect: no "Later", "Done"; Return presses it and the flow ends for good.
  api_->invite_ = [](const std::vector<std::string>&) -> AgentPairingIssuedInvitation {
    throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable);
  };
  primary()->click();
  ASSERT_EQ(view().step(), 3);
  EXPECT_TRUE(spin([&] { return log_.count("invite[]") == 1; }));
  EXPECT_FALSE(later()->isVisibleTo(&view()));
  EXPECT_EQ(text(primary()), "Done");
  EXPECT_NE(find(view(), "welcome-store-qr"), nullptr);
  EXPECT_FALSE(completed());
  QWidget* window = controller().window();
  window->activateWindow();
  QTest::keyClick(window, Qt::Key_Return);
  settle();
  EXPECT_TRUE(completed());
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MenuBarWelcomeTest, LaterEndsTheFlowAndAReopenedWindowKeepsItsStep) {
  controller().show();
  primary()->click();
  ASSERT_EQ(view().step(), 1);
  controller().window()->close();  // the close button records nothing
  EXPECT_FALSE(completed());
  controller().show();
  EXPECT_EQ(view().step(), 1);
  QTest::keyClick(controller().window(), Qt::Key_Return);  // disabled: no folder yet
  EXPECT_EQ(view().step(), 1);

  // A shared folder that is not a suggestion is listed, checked, and not a button; a suggested
  // one is listed once, as its suggestion.
  const auto music = home_ / "Music";
  std::filesystem::create_directories(music);
  finish(model().addFolder(music, std::nullopt, std::chrono::milliseconds(1), 1));
  finish(model().addFolder(home_ / "Documents", std::nullopt, std::chrono::milliseconds(1), 1));
  const auto shared = findAll(view(), "welcome-shared-row");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(qobject_cast<QPushButton*>(shared[0]), nullptr);
  EXPECT_EQ(suggestedRows().size(), 2u);
  EXPECT_TRUE(suggestedRows()[0]->property("shared").toBool());

  later()->click();
  EXPECT_TRUE(completed());
  EXPECT_FALSE(controller().window()->isVisible());
}

TEST_F(MenuBarWelcomeTest, AFailedInstallStaysInRedAndTheStepDoesNotGoOnAsIfItWorked) {
  serviceState_ = AgentService::State::notInstalled;
  installFailure_ = "the unit could not be enabled";
  api_->status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  controller().show();
  finish(model().addFolder(home_ / "Documents", std::nullopt, std::chrono::milliseconds(1), 1));
  primary()->click();
  primary()->click();
  ASSERT_EQ(view().step(), 2);
  // The model's failure notice can be drawn a turn before the step takes the failure as its own
  // (the retry button is drawn only then): wait for the step's.
  ASSERT_TRUE(spin([&] { return find(view(), "welcome-retry") != nullptr; }));
  const QLabel* error = find<QLabel>(view(), "welcome-error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(text(error), "Couldn't start sharing: the unit could not be enabled");
  EXPECT_EQ(error->property("color").toInt(), static_cast<int>(MenuBarColor::red));
  EXPECT_EQ(find(view(), "welcome-service-symbol")->property("symbol").toString(), "exclamationmark.triangle");
  EXPECT_FALSE(primary()->isEnabled());
  EXPECT_EQ(log_.count("login item on"), 0u);  // no login item for sharing that did not start

  // A service manager that calls its unit active while no agent answers shows no success either.
  model().setAgentServiceState(AgentService::State::running);
  settle();
  EXPECT_EQ(find(view(), "welcome-service-symbol")->property("symbol").toString(), "exclamationmark.triangle");
  EXPECT_EQ(find(view(), "welcome-service-text"), nullptr);
  EXPECT_NE(find(view(), "welcome-retry"), nullptr);
  EXPECT_FALSE(primary()->isEnabled());

  // Later notices and refreshes do not wipe it; a retry that works does.
  finish(model().refresh());
  model().setLaunchAtLogin(false);
  settle();
  EXPECT_NE(find(view(), "welcome-error"), nullptr);
  installFailure_.reset();
  serviceState_ = AgentService::State::running;
  find<QPushButton>(view(), "welcome-retry")->click();
  ASSERT_TRUE(spin([&] { return log_.count("login item on") == 1; }));
  EXPECT_EQ(find(view(), "welcome-error"), nullptr);
  EXPECT_TRUE(primary()->isEnabled());
}

TEST_F(MenuBarWelcomeTest, WithoutAServiceManagerTheStepSaysHowTheAgentRuns) {
  serviceState_ = AgentService::State::unavailable;
  api_->status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  controller().show();
  finish(model().addFolder(home_ / "Documents", std::nullopt, std::chrono::milliseconds(1), 1));
  primary()->click();
  primary()->click();
  ASSERT_TRUE(spin([&] { return log_.count("login item on") == 1; }));
  EXPECT_EQ(log_.count("startInBackground"), 1u);
  // A working agent is running, whoever keeps it so: one plain sentence says how it starts at login.
  EXPECT_EQ(text(find<QLabel>(view(), "welcome-service-text")), "Running in the background");
  EXPECT_EQ(find(view(), "welcome-service-symbol")->property("symbol").toString(), "checkmark.seal.fill");
  EXPECT_EQ(text(find<QLabel>(view(), "welcome-service-reason")),
            "The agent runs as a program of your session and starts again when you log in.");
  EXPECT_EQ(find(view(), "welcome-notice"), nullptr);
  EXPECT_EQ(find(view(), "welcome-error"), nullptr);
}

TEST_F(MenuBarWelcomeTest, EveryTextOfEveryStepFitsItsPlace) {
  // The longest name the flow can show, and a failure worded at length.
  const auto longFolder = home_ / "A folder with a rather long name that goes on and on and on for a while";
  std::filesystem::create_directories(longFolder);
  serviceState_ = AgentService::State::unavailable;
  installFailure_ = "the setup could not write its run configuration because the disk is full, and nothing was started";
  api_->status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  api_->invite_ = [](const std::vector<std::string>&) -> AgentPairingIssuedInvitation {
    throw MenuBarAgentError::pairingUnavailable("pairing_unavailable");
  };
  controller().show();
  QWidget* window = controller().window();
  const auto visibleTexts = [&] {
    int shown = 0;
    for (QLabel* label : view().findChildren<QLabel*>()) shown += label->isVisibleTo(window) && !label->text().isEmpty();
    return shown;
  };
  const auto everyLabelFits = [&](int step) {
    SCOPED_TRACE(step);
    // A loaded machine may take a few rounds of events to lay the step out; the labels are looked at
    // as soon as they show, with no further events in between.
    QElapsedTimer waited;
    waited.start();
    while ((view().step() != step || visibleTexts() < 2) && waited.elapsed() < 10'000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_EQ(view().step(), step);
    int checked = 0;
    for (QLabel* label : view().findChildren<QLabel*>()) {
      if (!label->isVisibleTo(window) || label->text().isEmpty()) continue;
      ++checked;
      const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
      EXPECT_TRUE(window->rect().contains(inWindow)) << text(label);
      if (label->wordWrap()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << text(label);
      } else {
        EXPECT_LE(label->sizeHint().width(), label->width()) << text(label);
        EXPECT_LE(label->sizeHint().height(), label->height()) << text(label);
      }
    }
    EXPECT_GT(checked, 1);
  };
  everyLabelFits(0);
  primary()->click();
  finish(model().addFolder(longFolder, std::nullopt, std::chrono::milliseconds(1), 1));
  everyLabelFits(1);
  primary()->click();
  ASSERT_TRUE(spin([&] { return find<QLabel>(view(), "welcome-error") != nullptr; }));
  everyLabelFits(2);
  view().advance();
  ASSERT_TRUE(spin([&] { return std::holds_alternative<MenuBarPairingState::Failed>(model().pairing().value); }));
  everyLabelFits(3);
}

}  // namespace menu_bar_welcome_window_test
}  // namespace kestrova::testing
