// The view model's refresh: what a poll changes, what it keeps, and how the address rows and the
// version text follow the agent's answers.

#include "agent/menubar/MenuBarViewModelFixture.h"
#include "platform/files/AtomicFile.h"

namespace kestrova {
namespace menu_bar_view_model_status_test {

using testing::MenuBarViewModelTest;
using AddressRow = MenuBarAddresses::AddressRow;
using Kind = MenuBarAddresses::AddressRow::Kind;

// The observer records the state's title as it is called, so the recorded value shows what the
// model held at that moment, while the state read after the wait shows what the refresh left
// behind. Only the two together prove that telling comes before changing.
TEST_F(MenuBarViewModelTest, ChangesHappenOnTheMainThreadAfterObserversAreTold) {
  std::vector<std::string> titlesSeenByObservers;
  std::vector<std::thread::id> observerThreads;
  model().observe([&] {
    titlesSeenByObservers.push_back(model().state().title());
    observerThreads.push_back(std::this_thread::get_id());
  });
  wait(model().refresh());
  ASSERT_FALSE(titlesSeenByObservers.empty());
  EXPECT_EQ(titlesSeenByObservers.front(), "Checking…");  // told before the state changed
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{7}}));
  for (const auto& thread : observerThreads) EXPECT_EQ(thread, std::this_thread::get_id());
}

// One successful refresh sets the baseline of rows and devices, then three failing ones run in
// turn on the same model. The order of the table matters: the unreachable case replaces the folder
// rows, so it has to come after the two cases that expect the baseline rows to be kept.
TEST_F(MenuBarViewModelTest, AFailedStatusKeepsDevicesAndAsksNothingMore) {
  // The roots file names Photos and Music; the agent's overview knew only Photos.
  const auto photos = home_.folder("Photos");
  const auto music = home_.folder("Music");
  const auto noBookmark = [](const std::filesystem::path&) { return Bytes{}; };
  // Music is added first, yet the expected rows below start with Photos, so the listing does not
  // follow the order in which folders were added.
  MenuBarRootsFile::add(music, dependencies_.configuration.rootsFile, noBookmark);
  MenuBarRootsFile::add(photos, dependencies_.configuration.rootsFile, noBookmark);
  api_->overview_ = [photos] {
    AgentLocalOverviewPayload overview;
    // The overview's path ends in a slash, while the roots file holds the same folder without one.
    overview.roots = {{photos.string() + "/", "Photos", 3, true, std::nullopt}};
    return overview;
  };
  api_->devices_ = [] { return std::vector<AgentPairedDevicePayload>{device("a", 100)}; };
  wait(model().refresh());
  const auto roots = model().roots();
  const auto devices = model().devices();
  // Exactly one row: while the agent answers, Music is not merged in from the roots file. These
  // are assertions that stop the test, because an empty baseline would make the later comparisons
  // prove nothing.
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(model().addresses().empty());

  // An agent that answered keeps its rows; with none to ask, the roots file's folders are listed,
  // not served (once "No shared folders yet." for a tray started while the agent was stopped).
  const std::vector<MenuBarRootRow> notServed = {
      {photos.string(), "Photos", std::nullopt, true, std::nullopt, false, false},
      {music.string(), "Music", std::nullopt, true, std::nullopt, false, false}};
  // The status call to script, the state it should lead to, and the folder rows that should be
  // left afterwards.
  struct Row {
    std::function<MenuBarAgentStatus()> status;
    MenuBarAgentState expected;
    std::vector<MenuBarRootRow> expectedRoots;
  };
  const Row rows[] = {
      // Anything that is not the client's own error counts as an answer that could not be used.
      {[]() -> MenuBarAgentStatus { throw std::runtime_error("decoder exploded"); }, MenuBarAgentState::needing({200}), roots},
      {[]() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unauthorized); },
       MenuBarAgentState{MenuBarAgentState::NeedsAttention{{MenuBarAgentIssue::TokenRejected{}}}}, roots},
      {[]() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); },
       MenuBarAgentState{MenuBarAgentState::Stopped{}}, notServed},
  };
  for (const auto& row : rows) {
    api_->script([&](auto& api) { api.status_ = row.status; });
    // Clearing the log drops the calls of earlier refreshes, so the exact comparison below covers
    // this refresh alone. A single "status" entry means that neither the overview nor the devices
    // were asked for after the failure.
    log_.clear();
    wait(model().refresh());
    EXPECT_EQ(log_.events(), std::vector<std::string>{"status"});
    EXPECT_EQ(model().state(), row.expected);
    // What describes the running agent, its status and addresses, is dropped on each failure,
    // unlike the devices, which are compared with the baseline below.
    EXPECT_EQ(model().status(), std::nullopt);
    EXPECT_TRUE(model().addresses().empty());
    EXPECT_EQ(model().roots(), row.expectedRoots) << row.expected.title();
    EXPECT_EQ(model().devices(), devices);
    EXPECT_EQ(model().notice(), std::nullopt);
  }
  // Index 0 exists here because the last case left the two rows that are not served.
  EXPECT_EQ(model().roots()[0].subtitle(), "Not being served");

  // A roots file that cannot be read leaves the rows as they were.
  AtomicFile::write(dependencies_.configuration.rootsFile, std::string_view("not json"));
  // The last scripted status, the unreachable one, is still in force, so this refresh takes the
  // same path that listed the roots file's folders a moment ago. The expected rows are therefore
  // the earlier ones, not an empty list.
  wait(model().refresh());
  EXPECT_EQ(model().roots(), notServed);
}

// The counts 0, 1 and 4 add up to 5, and the folder without a count adds nothing. The status says
// 8, which is the same 5 plus the three counted folders themselves, so the two sources can be told
// apart by the result.
TEST_F(MenuBarViewModelTest, TheTotalServedAddsUpTheFolderRows) {
  // The status document counts the snapshot's every item, the three folders' own included.
  api_->status_ = [this] {
    auto status = runningStatus();
    status.itemCount = 8;
    return status;
  };
  api_->overview_ = [] {
    AgentLocalOverviewPayload overview;
    overview.roots = {{"/srv/a/", "a", 0, true, std::nullopt},
                      {"/srv/b/", "b", 1, true, std::nullopt},
                      {"/srv/c/", "c", 4, true, std::nullopt},
                      {"/srv/new/", "new", std::nullopt, true, std::nullopt}};
    return overview;
  };
  wait(model().refresh());
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{5}}));
  EXPECT_EQ(model().state().detail(now), "Serving 5 items.");

  // No folder counted yet: the status document's count stands.
  api_->overview_ = [] {
    AgentLocalOverviewPayload overview;
    overview.roots = {{"/srv/new/", "new", std::nullopt, true, std::nullopt}};
    return overview;
  };
  wait(model().refresh());
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{8}}));
}

TEST_F(MenuBarViewModelTest, WithoutAnOverviewTheRowsComeFromTheStatus) {
  api_->status_ = [this] {
    auto status = runningStatus();
    status.rootAccess = std::vector<MenuBarAgentStatus::RootAccess>{{"/srv/Music", true, true, std::nullopt}};
    return status;
  };
  // The return type has to be written out: a lambda whose body only throws would be deduced to
  // return void and could not stand in for a call that returns an overview.
  api_->overview_ = []() -> AgentLocalOverviewPayload { throw MenuBarAgentError::of(MenuBarAgentError::Case::notSupported); };
  wait(model().refresh());
  // The name Music is not part of the scripted access entry; it matches the last component of the
  // path. The item count stays empty, since the entry gives none.
  EXPECT_EQ(model().roots(), (std::vector<MenuBarRootRow>{{"/srv/Music", "Music", std::nullopt, true, std::nullopt, false}}));
  // Without an overview the HTTP port is the configured one.
  EXPECT_EQ(model().addresses(), (std::vector<AddressRow>{{Kind::localNetwork, "http://192.168.1.10:18783"}}));
}

// The same degraded status is answered in all three refreshes and only the overview differs, so
// the overview alone decides between running and needing attention. The running state carries no
// count, as neither source has one.
TEST_F(MenuBarViewModelTest, AnAgentWithoutFoldersRunsThoughItHasNoSnapshot) {
  api_->status_ = [] {
    MenuBarAgentStatus status;
    status.status = "degraded";  // what the agent says while it has nothing to snapshot
    return status;
  };
  wait(model().refresh());
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{std::nullopt}}));

  // With a folder shared, a missing snapshot is a real issue; without the overview nobody can tell.
  api_->overview_ = [] {
    AgentLocalOverviewPayload overview;
    overview.roots.push_back({"/srv/Music/", "Music", std::nullopt, true, std::nullopt});
    return overview;
  };
  wait(model().refresh());
  const MenuBarAgentState unavailable{MenuBarAgentState::NeedsAttention{{MenuBarAgentIssue::SnapshotUnavailable{}}}};
  EXPECT_EQ(model().state(), unavailable);
  api_->overview_ = []() -> AgentLocalOverviewPayload { throw MenuBarAgentError::of(MenuBarAgentError::Case::notSupported); };
  wait(model().refresh());
  EXPECT_EQ(model().state(), unavailable);
}

TEST_F(MenuBarViewModelTest, AnIndexThatCannotWriteNeedsAttentionUntilAWriteSucceeds) {
  api_->status_ = [] {
    MenuBarAgentStatus status;
    // The folder below is the same uncounted one as in the degraded case above, and this status
    // has no snapshot details either. With "ok" that combination counts as running once the index
    // error is gone.
    status.status = "ok";
    return status;
  };
  std::optional<std::string> indexError = "could not write the index: database or disk is full";
  // The error is captured by reference, so resetting the variable later changes the next answer
  // without scripting the overview again. The variable must outlive every refresh that calls this
  // lambda.
  api_->overview_ = [&indexError] {
    AgentLocalOverviewPayload overview;
    overview.roots.push_back({"/srv/Music/", "Music", std::nullopt, true, std::nullopt});
    overview.indexError = indexError;
    return overview;
  };
  wait(model().refresh());
  ASSERT_TRUE(std::holds_alternative<MenuBarAgentState::NeedsAttention>(model().state().value));
  const auto detail = model().state().detail(Date{});
  // This stops the test when there is no detail, because the next check dereferences it.
  ASSERT_TRUE(detail.has_value());
  EXPECT_NE(detail->find("database or disk is full"), std::string::npos) << *detail;

  indexError.reset();
  wait(model().refresh());
  EXPECT_TRUE(std::holds_alternative<MenuBarAgentState::Running>(model().state().value));
}

// By time the order would be gone 900, new 800, the two ties 500 and old 100. The device gone is
// the newest but has a revocation at 950, so it is left out. The ties are expected in the order
// the agent gave them, which is also the order of their names.
TEST_F(MenuBarViewModelTest, DevicesListedAreTheUnrevokedNewestFirst) {
  api_->devices_ = [] {
    return std::vector<AgentPairedDevicePayload>{device("old", 100), device("gone", 900, 950), device("tie-1", 500),
                                                 device("new", 800), device("tie-2", 500)};
  };
  wait(model().refreshDevices());
  std::vector<std::string> order;
  for (const auto& listed : model().devices()) order.push_back(listed.deviceID);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "tie-1", "tie-2", "old"}));

  api_->script([](auto& api) {
    api.devices_ = []() -> std::vector<AgentPairedDevicePayload> { throw MenuBarAgentError::httpStatus(500); };
  });
  // A failed device request made on its own empties the list. This differs from a refresh whose
  // status fails: that one never asks for devices and keeps those it had.
  wait(model().refreshDevices());
  EXPECT_TRUE(model().devices().empty());
}

// A transport that says HTTPS is off ends the matter, even if the overview names a port. Otherwise
// the transport's port wins, then the overview's, and with neither there is no HTTPS row. The HTTP
// port is chosen separately: the overview's 8080 when given, else 18783. The HTTPS row comes
// before the HTTP one.
TEST_F(MenuBarViewModelTest, TheHTTPSPortFollowsTheTransportThenTheOverview) {
  using Transport = MenuBarAgentStatus::Transport;
  struct Case {
    // Printed when a case fails, to tell which row of the table it was.
    const char* what;
    std::optional<Transport> transport;
    std::optional<std::int64_t> overviewHTTPSPort;
    std::optional<std::int64_t> overviewHTTPPort;
    std::vector<AddressRow> expected;
  };
  const std::vector<AddressRow> httpOnly = {{Kind::localNetwork, "http://192.168.1.10:18783"}};
  const Case cases[] = {
      {"https stopped outweighs the overview", Transport{18784, false}, 9999, std::nullopt, httpOnly},
      {"transport port", Transport{18784, true}, 9999, std::nullopt,
       {{Kind::localNetwork, "https://192.168.1.10:18784"}, {Kind::localNetwork, "http://192.168.1.10:18783"}}},
      {"transport without port or flag", Transport{}, 9999, 8080,
       {{Kind::localNetwork, "https://192.168.1.10:9999"}, {Kind::localNetwork, "http://192.168.1.10:8080"}}},
      {"no transport", std::nullopt, 9999, std::nullopt,
       {{Kind::localNetwork, "https://192.168.1.10:9999"}, {Kind::localNetwork, "http://192.168.1.10:18783"}}},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, httpOnly},
  };
  for (const auto& c : cases) {
    // The inner lambdas run during the refresh, after this outer one has returned. They must not
    // use its api parameter; they use the case, which lives in the table, and the fixture.
    api_->script([&](auto& api) {
      api.status_ = [&] {
        auto status = runningStatus();
        status.transport = c.transport;
        return status;
      };
      api.overview_ = [&] {
        AgentLocalOverviewPayload overview;
        overview.httpsPort = c.overviewHTTPSPort;
        overview.httpPort = c.overviewHTTPPort;
        return overview;
      };
    });
    wait(model().refresh());
    EXPECT_EQ(model().addresses(), c.expected) << c.what;
  }
}

TEST_F(MenuBarViewModelTest, ThePublicAddressJoinsTheRowsUntilACheckFails) {
  wait(model().refresh());
  // The check updates the rows by itself, with no further refresh. The public row goes last, after
  // the local one, with the same HTTP port.
  wait(model().checkPublicIPv4());
  EXPECT_EQ(model().publicIPv4(), "203.0.113.7");
  EXPECT_FALSE(model().publicIPv4Failed());
  EXPECT_EQ(model().addresses().back(), (AddressRow{Kind::publicIP, "http://203.0.113.7:18783"}));

  // The address found earlier is dropped rather than kept as a stale row. The failure shows
  // through its own flag and raises no notice.
  system_->publicIPv4_ = []() -> std::string { throw std::runtime_error("offline"); };
  wait(model().checkPublicIPv4());
  EXPECT_EQ(model().publicIPv4(), std::nullopt);
  EXPECT_TRUE(model().publicIPv4Failed());
  EXPECT_EQ(model().addresses(), (std::vector<AddressRow>{{Kind::localNetwork, "http://192.168.1.10:18783"}}));
  EXPECT_EQ(model().notice(), std::nullopt);
}

// The version is required and the commit optional: without a version there is no text at all, even
// when a commit is known. Since the cases share one model, the third also shows that the text from
// the case before it is cleared.
TEST_F(MenuBarViewModelTest, TheAgentVersionNamesVersionAndCommitButNotTheBuild) {
  struct Case {
    std::optional<MenuBarAgentStatus::Build> agent;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {MenuBarAgentStatus::Build{"1.4.0", "812", "abc1234"}, "Agent 1.4.0 (abc1234)"},
      {MenuBarAgentStatus::Build{"1.4.0", "812", std::nullopt}, "Agent 1.4.0"},
      {MenuBarAgentStatus::Build{std::nullopt, "812", "abc1234"}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  EXPECT_EQ(model().agentVersion(), std::nullopt);  // no status yet
  for (const auto& c : cases) {
    api_->script([&](auto& api) {
      api.status_ = [&] {
        auto status = runningStatus();
        status.agent = c.agent;
        return status;
      };
    });
    wait(model().refresh());
    EXPECT_EQ(model().agentVersion(), c.expected);
  }
}

// A notice that reports success goes once the polls have seen it for a while with nothing under
// way; an error stays until what it reports is over.
TEST_F(MenuBarViewModelTest, ASuccessNoticeGoesOnceItsMomentHasPassed) {
  // The clock's lambda shares ownership of the counter, so it stays valid for as long as the model
  // holds the clock. The counter is atomic because the clock may be read on another thread than
  // the one that moves it.
  const auto seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  dependencies_.now = [seconds] { return now + std::chrono::seconds(seconds->load()); };
  wait(model().revokeDevice(device("P", 1)));
  const auto disconnected = model().notice();
  ASSERT_TRUE(disconnected && !disconnected->isError);
  // This poll sees the notice at second 0. At second 9 it is still shown and at second 11 it is
  // gone, so the limit lies between the two.
  wait(model().refresh());
  *seconds = 9;
  wait(model().refresh());
  EXPECT_EQ(model().notice(), disconnected);
  *seconds = 11;
  wait(model().refresh());
  EXPECT_EQ(model().notice(), std::nullopt);

  api_->script([](auto& api) { api.revoke_ = [](const std::string&) { throw MenuBarAgentError::httpStatus(409); }; });
  wait(model().revokeDevice(device("P", 1)));
  const auto refused = model().notice();
  // Each of these times is well past the point at which the success notice went, and the refreshes
  // themselves succeed. Neither age nor a successful poll clears the refusal.
  for (const std::int64_t later : {20, 40, 400}) {
    *seconds = later;
    wait(model().refresh());
  }
  EXPECT_EQ(model().notice(), refused);
}

// Show Logs where nothing on this desktop can open a folder says where the logs are instead.
TEST_F(MenuBarViewModelTest, ShowLogsSaysWhereTheLogsAreWhenNothingCanOpenThem) {
  dependencies_.configuration.logDirectory = "/home/u/.local/state/Kestrova/logs";
  model().showLogs();
  EXPECT_EQ(log_.count("openLogDirectory /home/u/.local/state/Kestrova/logs"), 1u);
  EXPECT_EQ(model().notice(), std::nullopt);
  // Changed between two calls on the same model, so the ability to open folders is looked up when
  // the logs are asked for and not remembered from the first call.
  system_->canShowFolders_ = false;
  model().showLogs();
  EXPECT_EQ(model().notice(),
            (MenuBarNotice{"Nothing here can open folders. The logs are in /home/u/.local/state/Kestrova/logs", false}));
}

}  // namespace menu_bar_view_model_status_test
}  // namespace kestrova
