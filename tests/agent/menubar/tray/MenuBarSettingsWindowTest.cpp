/*
 * Drives the settings window through a scripted agent and checks what a user would see in its
 * tabs. A test scripts what the agent answers, refreshes the model or sets its service state, and
 * then reads labels, rows and buttons back from the window by name. Clicks go the other way: they
 * reach the model, and their effects are read from the call log, the recorded alerts, the roots
 * file or the redrawn tab. Work that ends later is awaited with `finish` or `spin`, so widgets are
 * looked up again after a change instead of being kept.
 */
#include "agent/menubar/tray/MenuBarSettingsWindow.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>

#include "agent/menubar/tray/MenuBarIcons.h"
#include "agent/menubar/tray/TrayFixture.h"

namespace kestrova::testing {
namespace menu_bar_settings_window_test {

class MenuBarSettingsTest : public TrayTest {
 protected:
  MenuBarSettingsWindow& window() { return scene().settings(); }
  // The name must belong to an existing widget, as the result is dereferenced without a check.
  // Lookups that may rightly find nothing call `find` directly and compare with null.
  QWidget& tab(const char* name) { return *find(window(), name); }
  std::size_t sections(const char* tabName) { return findAll<QGroupBox>(tab(tabName), "settings-section").size(); }
};

// What runs decides what the tab says, not what is set up: an agent that answers runs, whoever
// started it; an enabled service whose agent stopped is stopped, one whose agent failed is failed,
// and both offer Start Sharing.
TEST_F(MenuBarSettingsTest, GeneralTabFollowsWhatRuns) {
  // One row pairs the two inputs, whether the agent answers and what the service manager reports,
  // with all that the General tab must then show.
  struct Case {
    const char* what;
    bool agentAnswers;
    AgentService::State state;
    std::string text;
    MenuBarColor color;
    std::string reason;  // empty: none
    std::string button;  // empty: none
  };
  const std::string session = "The agent runs as a program of your session and starts again when you log in.";
  // Set before the table is built, because the "service failed" row dereferences it to form its
  // expected reason.
  lastLogLine_ = "Failed to bind LAN API on 0.0.0.0:18783: Address already in use";
  // The same service state appears with both answers to show which input wins. With `running`, an
  // agent that answers gives green "Running in the background", while a silent one gives orange
  // "The agent is not responding." and no button. With `unavailable`, the answer decides between
  // running with the session reason and "Stopped" with Start Sharing.
  const Case cases[] = {
      {"service running", true, AgentService::State::running, "Running in the background", MenuBarColor::green, "", ""},
      {"approval", true, AgentService::State::needsApproval, "Allow it in System Settings › General › Login Items.",
       MenuBarColor::orange, "", "Open Login Items"},
      {"session agent running", true, AgentService::State::unavailable, "Running in the background", MenuBarColor::green,
       session, ""},
      {"an agent started apart from the service", true, AgentService::State::notInstalled, "Running in the background",
       MenuBarColor::green, "The agent was started apart from its login service.", ""},
      {"service stopped", false, AgentService::State::stopped, "Stopped", MenuBarColor::orange,
       "Sharing is stopped. Choose Start Sharing to start it again.", "Start Sharing"},
      {"service failed", false, AgentService::State::failed, "Failed", MenuBarColor::orange,
       "Sharing stopped after an error: " + *lastLogLine_, "Start Sharing"},
      {"service active, agent silent", false, AgentService::State::running, "The agent is not responding.",
       MenuBarColor::orange, "", ""},
      {"no session agent", false, AgentService::State::unavailable, "Stopped", MenuBarColor::orange,
       "Sharing is stopped. Choose Start Sharing to start it again.", "Start Sharing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script is replaced for each row, before the refresh that reads it, so no row sees the
    // answer of the one before.
    api_->script([&](auto& api) {
      api.status_ = c.agentAnswers ? std::function<MenuBarAgentStatus()>([this] { return runningStatus(); })
                                   : [] () -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
    });
    finish(model().refresh());
    model().setAgentServiceState(c.state);
    settle();
    auto* text = find<QLabel>(tab("settings-general"), "settings-service-text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(testing::text(text), c.text);
    EXPECT_EQ(text->property("color").toInt(), static_cast<int>(c.color));
    auto* reason = find<QLabel>(tab("settings-general"), "settings-service-reason");
    // A missing label counts as an empty string, so a row with an empty reason expects no reason
    // on show. The button below is compared the same way.
    EXPECT_EQ(reason ? testing::text(reason) : "", c.reason);
    auto* button = find<QPushButton>(tab("settings-general"), "settings-service-button");
    EXPECT_EQ(button ? testing::text(button) : "", c.button);
  }
  // Without a notice the tab has one section; a notice adds the second.
  api_->script([this](auto& api) { api.status_ = [this] { return runningStatus(); }; });
  // The last row left the agent unreachable and the service unavailable, so both are put back to
  // running before sections are counted.
  model().setAgentServiceState(AgentService::State::running);
  finish(model().refresh());
  EXPECT_EQ(sections("settings-general"), 1u);
  // The failing restart is what produces the notice: the count goes from one section to two.
  system_->restart_ = [](const std::string&) { throw std::runtime_error("systemctl restart ended with status 1"); };
  finish(model().restartAgent());
  EXPECT_EQ(sections("settings-general"), 2u);
  EXPECT_NE(find(tab("settings-general"), "settings-notice"), nullptr);
}

// While the install runs the tab says sharing is starting, with no second Start Sharing to press.
TEST_F(MenuBarSettingsTest, StartSharingGivesWayToStartingWhileTheInstallRuns) {
  api_->script([](auto& api) {
    api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  });
  finish(model().refresh());
  serviceState_ = AgentService::State::notInstalled;
  model().setAgentServiceState(AgentService::State::notInstalled);
  settle();
  // The gate is closed before the click and opened only after "Starting…" has been seen. Without
  // it the install could be over before the tab is looked at.
  sleeper_->gate();
  find<QPushButton>(tab("settings-general"), "settings-service-button")->click();
  EXPECT_TRUE(spin([&] { return log_.count("install") == 1; }));
  // Text and button are checked in one condition, so both must hold at the same moment; each try
  // looks them up afresh.
  EXPECT_TRUE(spin([&] {
    return testing::text(find<QLabel>(tab("settings-general"), "settings-service-text")) == "Starting…" &&
           find(tab("settings-general"), "settings-service-button") == nullptr;
  }));
  sleeper_->release();
  EXPECT_TRUE(spin([&] { return !model().isInstallingAgent(); }));
}

TEST_F(MenuBarSettingsTest, AdvancedTabOffersThePublicAddressCheckUntilARowExists) {
  finish(model().refresh());
  QWidget& advanced = tab("settings-advanced");
  // No updater here: Addresses and Diagnostics only.
  EXPECT_EQ(sections("settings-advanced"), 2u);
  EXPECT_EQ(findAll(advanced, "settings-address-row").size(), 1u);
  EXPECT_EQ(find(advanced, "settings-last-request"), nullptr);
  EXPECT_EQ(find(advanced, "settings-away-from-home"), nullptr);  // the document says nothing of a relay
  EXPECT_EQ(text(find<QLabel>(advanced, "settings-version")), "—");
  auto* check = find<QPushButton>(advanced, "settings-check-public-ip");
  ASSERT_NE(check, nullptr);
  check->click();
  // The check runs on after the click, so the button's disappearance is awaited before the rows
  // are counted: one before, two after.
  EXPECT_TRUE(spin([&] { return find(tab("settings-advanced"), "settings-check-public-ip") == nullptr; }));
  EXPECT_EQ(findAll(tab("settings-advanced"), "settings-address-row").size(), 2u);

  api_->script([this](ScriptedAgentAPI& api) {
    api.status_ = [this] {
      MenuBarAgentStatus status = runningStatus();
      status.agent = MenuBarAgentStatus::Build{};
      status.agent->version = "1.4";
      status.lastRequestAt = now - std::chrono::minutes(3);
      // A relay that is present with both flags false differs from no relay at all: here the label
      // appears and says none is set up, while above it was absent.
      status.relay = MenuBarAgentStatus::Relay{false, false};
      return status;
    };
  });
  finish(model().refresh());
  EXPECT_EQ(text(find<QLabel>(tab("settings-advanced"), "settings-version")), "Agent 1.4");
  EXPECT_EQ(text(find<QLabel>(tab("settings-advanced"), "settings-last-request")), "3 min. ago");
  EXPECT_EQ(text(find<QLabel>(tab("settings-advanced"), "settings-away-from-home")),
            "No relay is set up: a phone reaches this computer only on the local network or at a public address.");
}

TEST_F(MenuBarSettingsTest, DisconnectAsksFirstAndRevokesOnlyWhenConfirmed) {
  api_->devices_ = [] {
    // With an empty display name the row and the alert fall back to the device's ID, "dev-7".
    auto nameless = device("dev-7", 100);
    nameless.displayName = "";
    return std::vector<AgentPairedDevicePayload>{nameless};
  };
  finish(model().refreshDevices());
  ASSERT_EQ(findAll(tab("settings-devices"), "settings-device-row").size(), 1u);
  EXPECT_EQ(text(find<QLabel>(tab("settings-devices"), "settings-device-name")), "dev-7");

  // The answers are used in order: the first click is refused and must revoke nothing, the second
  // is confirmed and must revoke once.
  dialogs_.alertAnswers = {false, true};
  find<QPushButton>(tab("settings-devices"), "settings-disconnect")->click();
  settle();
  ASSERT_EQ(dialogs_.alerts.size(), 1u);
  EXPECT_EQ(dialogs_.alerts[0].message, "Disconnect “dev-7”?");
  EXPECT_EQ(dialogs_.alerts[0].confirmButton, "Disconnect");
  EXPECT_EQ(dialogs_.alerts[0].cancelButton, "Cancel");
  EXPECT_EQ(dialogs_.alerts[0].parent, &window());
  EXPECT_EQ(log_.count("revoke dev-7"), 0u);

  find<QPushButton>(tab("settings-devices"), "settings-disconnect")->click();
  EXPECT_TRUE(spin([&] { return log_.count("revoke dev-7") == 1; }));
}

TEST_F(MenuBarSettingsTest, FoldersTabStopsSharingWithoutTouchingTheFolder) {
  const auto music = home_ / "Music";
  std::filesystem::create_directories(music);
  // The scripted agent reads the roots file on each call, so a folder added or removed through the
  // model shows up in its next answer.
  api_->overview_ = [this] {
    AgentLocalOverviewPayload overview;
    for (const auto& entry : SelectedRoots::read(dependencies_.configuration.rootsFile).roots) {
      overview.roots.push_back({entry.path, "Music", 3, true, std::nullopt});
    }
    return overview;
  };
  EXPECT_NE(find(tab("settings-folders"), "settings-folders-empty"), nullptr);
  finish(model().addFolder(music, std::nullopt, std::chrono::milliseconds(1), 1));
  ASSERT_EQ(findAll(tab("settings-folders"), "settings-folder-row").size(), 1u);
  find<QPushButton>(tab("settings-folders"), "settings-stop-sharing")->click();
  // Once the row is gone, the file must list no roots while the directory itself still exists:
  // sharing ends, and nothing is deleted.
  EXPECT_TRUE(spin([&] { return findAll(tab("settings-folders"), "settings-folder-row").empty(); }));
  EXPECT_TRUE(SelectedRoots::read(dependencies_.configuration.rootsFile).roots.empty());
  EXPECT_TRUE(std::filesystem::exists(music));
}

TEST_F(MenuBarSettingsTest, ALongFolderPathKeepsItsBeginningAndEnd) {
  // The path is 227 bytes long: 11 for the beginning, 200 for the filler and 16 for the end with
  // its closing slash. The filler is one long folder name, so the shortening has to cut inside it.
  const std::string path = "/home/user/" + std::string(200, 'd') + "/Holiday Photos/";
  api_->overview_ = [path] {
    AgentLocalOverviewPayload overview;
    overview.roots.push_back({path, "Holiday Photos", 3, true, std::nullopt});
    return overview;
  };
  finish(model().refresh());
  const std::string shown = text(find<QLabel>(tab("settings-folders"), "settings-folder-path"));
  EXPECT_LT(shown.size(), path.size());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(shown.rfind("/home/user/", 0), 0u) << shown;
  EXPECT_NE(shown.find("…"), std::string::npos) << shown;
  // Without the closing "/" the agent puts after a folder: the path reads as the roots file has it.
  EXPECT_EQ(shown.substr(shown.size() - 15), "/Holiday Photos") << shown;
}

TEST_F(MenuBarSettingsTest, WindowHasFourTabsAtItsFixedSize) {
  EXPECT_EQ(window().count(), 4);
  std::vector<std::string> labels;
  for (int index = 0; index < window().count(); ++index) labels.push_back(window().tabText(index).toStdString());
  // The vectors are compared element by element, so the order of the tabs counts as well as their
  // names.
  EXPECT_EQ(labels, (std::vector<std::string>{"General", "Folders", "Devices", "Advanced"}));
  EXPECT_EQ(window().size(), QSize(520, 380));
}

}  // namespace menu_bar_settings_window_test
}  // namespace kestrova::testing
