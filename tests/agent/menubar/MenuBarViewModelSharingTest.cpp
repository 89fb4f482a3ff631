// Folders, devices and pairing through the view model: roots-file edits with the agent's rescan,
// revocation notices, and following a pairing invitation to its end.

#include "agent/menubar/MenuBarViewModelFixture.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace menu_bar_view_model_sharing_test {

using namespace std::chrono_literals;
using testing::MenuBarViewModelTest;
using Pairing = MenuBarPairingState;
using InviteState = AgentPairingInviteStatus::State;

// Scripted agent answers and the expected pairing states are built by the same helpers, so the
// tests can compare whole states for equality. What a folder edit achieved is read from three
// places: the roots file on disk, the model's rows and notice, and the event log of requests and
// pauses.
class MenuBarSharingTest : public MenuBarViewModelTest {
 protected:
  // Reads the file afresh on each call, so a check sees what was really saved and not what the
  // model believes. Paths come back in file order.
  std::vector<std::string> rootsInFile() const {
    std::vector<std::string> paths;
    for (const auto& entry : SelectedRoots::read(dependencies_.configuration.rootsFile).roots) paths.push_back(entry.path);
    return paths;
  }

  // The error is captured by value, so the returned callable can be stored as a scripted answer
  // and thrown after the caller's own copy is gone.
  static std::function<void()> failWith(MenuBarAgentError error) {
    return [error] { throw error; };
  }

  // Everything but the ID is fixed or derived from it: "inv" gives the payload
  // "kestrova-pairing-v2:inv". The constant expiry lets a second call with the same ID produce an
  // equal invitation.
  static AgentPairingIssuedInvitation invitation(std::string inviteID) {
    AgentPairingIssuedInvitation issued;
    issued.inviteID = inviteID;
    issued.type = "kestrova-pairing-v2";
    issued.payload = "kestrova-pairing-v2:" + inviteID;
    issued.expiresAt = dates::fromWholeSeconds(1'800'000'600);
    return issued;
  }

  // With no device ID or name given, a paired answer carries neither, which is how the fallback
  // for a nameless device is exercised.
  static AgentPairingInviteStatus inviteStatus(std::string inviteID, InviteState state,
                                               std::optional<std::string> deviceID = std::nullopt,
                                               std::optional<std::string> deviceName = std::nullopt) {
    return AgentPairingInviteStatus{std::move(inviteID), state, std::nullopt, 0, std::move(deviceID), std::move(deviceName)};
  }

  static Pairing failed(std::string message) { return Pairing{Pairing::Failed{std::move(message)}}; }
  // Rebuilds the invitation from its ID instead of taking it from the model, so the comparison
  // also covers the payload and expiry that the model passed on.
  static Pairing shown(const std::string& inviteID) {
    const auto issued = invitation(inviteID);
    return Pairing{Pairing::Invite{issued.payload, issued.inviteID, issued.expiresAt}};
  }
};

TEST_F(MenuBarSharingTest, AnAddedFolderIsReportedOnceTheAgentHasScannedIt) {
  // The two refusals lead to different paths. A busy agent is asked again after a pause, up to the
  // attempt limit, while a 426 is not retried and the model goes straight to watching the overview
  // for the folder.
  const auto busy = failWith(MenuBarAgentError::of(ErrorCase::busy));
  const auto retired = failWith(MenuBarAgentError::httpStatus(426));  // the index serves the folders
  const auto photos = home_.folder("Photos");
  struct Row {
    const char* what;
    // Used up one per rescan request. Once the list is empty the request succeeds, so four busy
    // answers mean that the fifth request is accepted.
    std::vector<std::function<void()>> answers;
    int attempts;
    int listedWithCountAtLook;  // the overview's look at which the folder shows its count; 0: never
    std::size_t requests;
    // Pauses fall between attempts and not after the last one: five busy answers give five
    // requests but four pauses.
    std::size_t retryPauses;
    std::size_t looks;  // the overview's looks while the scan is followed
    const char* notice;
  };
  const char* added = "Added “Photos”.";
  const char* later = "Added “Photos”. The agent will scan it shortly.";
  // Taking the third row as an example: one rescan request gets 426, so there are no retry pauses.
  // Looks one and two find nothing, look three finds the folder, and two one-second pauses lie
  // between them. The refresh at the end adds a fourth overview request. A folder that is not
  // found is given up after 31 looks, with a notice that promises a later scan instead of
  // reporting a failure.
  const Row rows[] = {
      {"accepted at once", {}, 5, 0, 1, 0, 0, added},
      {"busy four times, then accepted", {busy, busy, busy, busy}, 5, 0, 5, 4, 0, added},
      {"retired, then scanned by the third look", {retired}, 5, 3, 1, 0, 3, added},
      {"retired and never scanned", {retired}, 5, 0, 1, 0, 31, later},
      {"busy every time and never scanned", {busy, busy, busy, busy, busy}, 5, 0, 5, 4, 31, later},
      {"no attempts still asks once", {retired}, 0, 1, 1, 0, 1, added},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    freshModel();
    // The file left by the previous row already holds Photos, and the model would answer that it
    // is already shared instead of adding it.
    std::filesystem::remove(dependencies_.configuration.rootsFile);
    auto looks = std::make_shared<int>(0);
    api_->script([&](auto& api) {
      api.refreshAnswers_.assign(row.answers.begin(), row.answers.end());
      api.overview_ = [looks, listedAt = row.listedWithCountAtLook, photos] {
        AgentLocalOverviewPayload overview;
        // With listedAt at 0 the test stops before counting, so the folder stays unlisted. Using
        // >= keeps it listed on later looks too, including the final refresh. The path ends in a
        // slash here but not in the roots file, and the model has to treat both as one folder, or
        // two rows would appear.
        if (listedAt > 0 && ++*looks >= listedAt) overview.roots.push_back({photos.string() + "/", "Photos", 12, true, std::nullopt});
        return overview;
      };
    });
    auto adding = model().addFolder(photos, std::nullopt, 2s, row.attempts);
    // Checked before anything is waited for: the flag must be up by the time addFolder returns, so
    // the progress shows from the first moment.
    EXPECT_TRUE(model().isAddingFolder());
    wait(std::move(adding));
    EXPECT_FALSE(model().isAddingFolder());
    EXPECT_EQ(model().notice(), (MenuBarNotice{row.notice, false}));
    EXPECT_EQ(log_.count("refreshSnapshot"), row.requests);
    // This is the 2s handed to addFolder, logged in milliseconds. The pause between looks is a
    // separate one of 1000.
    EXPECT_EQ(log_.count("sleep 2000"), row.retryPauses);
    EXPECT_EQ(log_.count("overview"), row.looks + 1);  // the refresh's own look comes last
    // The first look is made without waiting, so 31 looks take 30 pauses. Zero looks need their
    // own branch because 0 - 1 would wrap around in an unsigned type.
    EXPECT_EQ(log_.count("sleep 1000"), row.looks == 0 ? 0 : row.looks - 1);
    // A refresh asks for status, overview and devices in that order, so a log ending in devices
    // shows that the addition finished with a complete refresh.
    EXPECT_EQ(log_.events().back(), "devices");
    EXPECT_EQ(rootsInFile(), std::vector<std::string>{photos.string()});
    // Listed by the agent or not, the folder keeps its row.
    ASSERT_EQ(model().roots().size(), 1u);
    EXPECT_EQ(model().roots()[0].displayName, "Photos");
  }
}

TEST_F(MenuBarSharingTest, RowsFollowTheUsersEditsBeforeTheAgentReadsTheRootsFile) {
  const auto music = home_.folder("Music");
  // The agent lists what it read at its last tick, which the test moves by hand.
  auto listed = std::make_shared<std::vector<std::string>>();
  api_->script([&](auto& api) {
    // The 426 forces the model to follow the scan through the overview, which gives the test a
    // pause at which to hold the addition halfway.
    api.refreshAnswers_ = {failWith(MenuBarAgentError::httpStatus(426))};
    api.overview_ = [listed] {
      AgentLocalOverviewPayload overview;
      for (const auto& path : *listed) overview.roots.push_back({path, "Music", 3, true, std::nullopt});
      return overview;
    };
  });
  // From here on a pause lasts until release() is called. It must be set before the folder is
  // added, or the first pause could slip by.
  sleeper_->gate();
  auto adding = model().addFolder(music, std::nullopt, 2s, 5);
  // The row and the progress show before the agent has been asked anything.
  ASSERT_TRUE(pumpUntil([&] { return model().roots().size() == 1; }));
  EXPECT_EQ(model().roots()[0].subtitle(), "Not scanned yet");
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Adding “Music”…", false}));
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 1; }));  // following the scan
  // A separate refresh while the addition is held reads an overview without Music. The row must
  // survive it, since the user's edit is newer than the agent's listing.
  wait(model().refresh());
  EXPECT_EQ(model().roots().size(), 1u);  // not listed yet, still shown
  // The listing has to change before the release: the look that follows the pause then finds the
  // folder, and the addition ends with the plain "Added" notice.
  listed->push_back(music.string() + "/");
  sleeper_->release();
  wait(std::move(adding));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Added “Music”.", false}));
  ASSERT_EQ(model().roots().size(), 1u);
  EXPECT_EQ(model().roots()[0].subtitle(), "3 items");

  // Stopped: the row goes at once, and stays gone while the agent still lists the folder.
  const MenuBarRootRow row = model().roots()[0];
  wait(model().removeFolder(row));
  EXPECT_TRUE(model().roots().empty());
  wait(model().refresh());
  EXPECT_TRUE(model().roots().empty());
  // The refresh after this shows the model a listing without Music, which ends the hiding of the
  // removed folder. Without that step the next listing would still count as the stale one, and the
  // folder would stay hidden although it is shared again.
  listed->clear();
  wait(model().refresh());
  listed->push_back(music.string() + "/");  // shared again from elsewhere: listed again
  wait(model().refresh());
  EXPECT_EQ(model().roots().size(), 1u);
}

// The poll's refresh and an operation's overlap, and the one that began first may answer last: its
// listing, read before the agent had the folder, must not take the row away again.
TEST_F(MenuBarSharingTest, ARefreshThatBeganEarlierNeverUndoesALaterOne) {
  const auto music = home_.folder("Music");
  auto listed = std::make_shared<std::vector<std::string>>();
  api_->script([&](auto& api) {
    api.overview_ = [listed] {
      AgentLocalOverviewPayload overview;
      for (const auto& path : *listed) overview.roots.push_back({path, "Music", 3, true, std::nullopt});
      return overview;
    };
  });
  // The first refresh is held once it has its answers, as a worker the system set aside would be.
  auto hold = std::make_shared<std::promise<void>>();
  // Atomic because the refresh may increment it on a worker thread while the test polls it here.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // A shared_future is used because std::function needs a copyable callable, which a plain future
  // would not allow. Only the first call waits. The second refresh must get through, as the test
  // waits for it before releasing the first.
  dependencies_.lanIPv4 = [released = hold->get_future().share(), calls] {
    if ((*calls)++ == 0) released.wait();
    return std::vector<std::string>{"192.168.1.10"};
  };
  // Built after the dependency is replaced, so the model under test is one that uses the held
  // lookup.
  freshModel();
  auto earlier = model().refresh();
  EXPECT_TRUE(pumpUntil([&] { return calls->load() == 1; }));
  // Added only once the first refresh is known to be held with its empty listing. Any sooner, and
  // that refresh might read Music too, leaving nothing stale to test.
  listed->push_back(music.string() + "/");
  wait(model().refresh());
  EXPECT_EQ(model().roots().size(), 1u);
  // Now the older refresh finishes last, with an overview that lacks Music. Its result must be
  // dropped in favour of the newer one, which had three items.
  hold->set_value();
  wait(std::move(earlier));
  ASSERT_EQ(model().roots().size(), 1u);
  EXPECT_EQ(model().roots()[0].subtitle(), "3 items");
}

// A folder shared already, itself or through a folder that holds it, is not added (the agent would
// serve and count its items twice), and the notice says so; a folder added while no agent runs is
// not promised a scan.
TEST_F(MenuBarSharingTest, AFolderIsAddedOnlyWhenNotSharedAlready) {
  const auto photos = home_.folder("Photos");
  // The return type is spelled out because a lambda that only throws is deduced to return void,
  // which does not fit a status answer.
  const auto unreachable = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(ErrorCase::unreachable); };
  struct Case {
    const char* what;
    std::filesystem::path folder;
    bool agentStopped;
    const char* notice;
    bool added;
  };
  // Paths are compared by folder, not by text. "Photos/../Photos/" is the same folder as "Photos",
  // whereas "Photos Old" begins with the same letters yet lies beside it, so a bare prefix
  // comparison would wrongly refuse it.
  const Case cases[] = {
      {"the shared folder again", photos, false, "“Photos” is already shared.", false},
      {"the same, written another way", photos / ".." / "Photos" / "", false, "“Photos” is already shared.", false},
      {"a folder inside it", home_.folder("Photos/2026/Trips"), false, "“Trips” is already shared: it is inside “Photos”.",
       false},
      {"a folder beside it whose name starts the same", home_.folder("Photos Old"), false, "Added “Photos Old”.", true},
      {"a new folder while the agent is stopped", home_.folder("Music"), true,
       "Added “Music”. It will be shared once sharing runs.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshModel();
    std::filesystem::remove(dependencies_.configuration.rootsFile);
    api_->script([&](auto& api) { api.status_ = [this] { return runningStatus(); }; });
    wait(model().addFolder(photos, std::nullopt, 2s, 1));
    if (c.agentStopped) {
      api_->script([&](auto& api) { api.status_ = unreachable; });
      // Lets the model learn that no agent answers before the second folder is added. That
      // addition then edits the file but sends no rescan request.
      wait(model().refresh());
    }
    // Drops the requests made while setting up Photos, so the count below belongs to the second
    // addition alone.
    log_.clear();
    wait(model().addFolder(c.folder, std::nullopt, 2s, 1));
    EXPECT_EQ(model().notice(), (MenuBarNotice{c.notice, false}));
    EXPECT_EQ(rootsInFile().size(), c.added ? 2u : 1u);
    EXPECT_EQ(log_.count("refreshSnapshot"), c.added && !c.agentStopped ? 1u : 0u);
    EXPECT_FALSE(model().isAddingFolder());
  }
}

// The header's total is that of the rows shown: a folder just stopped leaves both at once, though
// the agent still counts it until it reads the roots file again.
TEST_F(MenuBarSharingTest, TheTotalAgreesWithTheRowsAfterARemoval) {
  const auto music = home_.folder("Music");
  const auto photos = home_.folder("Photos");
  api_->script([&](auto& api) {
    api.overview_ = [&] {
      AgentLocalOverviewPayload overview;
      overview.roots.push_back({music.string() + "/", "Music", 3, true, std::nullopt});
      overview.roots.push_back({photos.string() + "/", "Photos", 12, true, std::nullopt});
      return overview;
    };
  });
  wait(model().addFolder(music, std::nullopt, 2s, 1));
  wait(model().addFolder(photos, std::nullopt, 2s, 1));
  // Music's 3 and Photos' 12 make 15.
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{15}}));
  // The first row is Music. The scripted overview goes on listing both folders, so a total taken
  // straight from it would still be 15; leaving out the removed row gives 12.
  wait(model().removeFolder(model().roots().at(0)));
  ASSERT_EQ(model().roots().size(), 1u);
  EXPECT_EQ(model().state(), (MenuBarAgentState{MenuBarAgentState::Running{12}}));
}

TEST_F(MenuBarSharingTest, ARefusedFolderAsksNothingOfTheAgent) {
  const auto file = home_.write("notes.txt", "text");
  wait(model().addFolder(file, std::nullopt, 2s, 5));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Could not add the folder: Not a folder: " + file.string(), true}));
  EXPECT_FALSE(model().isAddingFolder());
  // Neither a rescan nor a refresh follows a refusal. The folder is checked before the agent is
  // involved, and the roots file is not even created.
  EXPECT_TRUE(log_.events().empty());
  EXPECT_FALSE(std::filesystem::exists(dependencies_.configuration.rootsFile));

  const MenuBarRootsFile::BookmarkMaker refusing = [](const std::filesystem::path&) -> Bytes {
    throw std::runtime_error("bookmark refused");
  };
  // The home folder is a real directory, so it passes the check that stopped the text file and
  // gets as far as the bookmark. The exception's own text ends up in the notice.
  wait(model().addFolder(home_.path(), refusing, 2s, 5));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Could not add the folder: bookmark refused", true}));
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(MenuBarSharingTest, QuickAdditionsNeverOverwriteEachOther) {
  // Slow bookmarks widen the window in which two unserialized edits would read the same old list.
  const MenuBarRootsFile::BookmarkMaker slow = [](const std::filesystem::path& folder) {
    std::this_thread::sleep_for(20ms);
    return bytesOf(folder.string());
  };
  // The four additions are started without waiting for one another. Each reads the list, adds its
  // folder and writes the list back, so edits that overlapped would lose entries.
  std::vector<std::future<void>> additions;
  std::vector<std::string> folders;
  for (const char* name : {"A", "B", "C", "D"}) {
    folders.push_back(home_.folder(name).string());
    additions.push_back(model().addFolder(folders.back(), slow, 2s, 1));
  }
  for (auto& addition : additions) wait(std::move(addition));
  auto listed = rootsInFile();
  // What counts is that no folder is lost, not the order in which they were saved. The expected
  // list is already sorted, being built from A to D under one parent.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, folders);
}

TEST_F(MenuBarSharingTest, StoppingSharingEditsTheFileAndIgnoresTheRescan) {
  const auto music = home_.folder("Music");
  wait(model().addFolder(music, std::nullopt, 2s, 1));
  log_.clear();
  // The edit to the file is what stops the sharing, so an agent that cannot be reached for the
  // rescan must not turn the notice into an error.
  api_->script([](auto& api) { api.refreshAnswers_ = {failWith(MenuBarAgentError::of(ErrorCase::unreachable))}; });
  // The row carries the agent's spelling with a trailing slash, while the file holds the path
  // without it. The entry must be found all the same.
  wait(model().removeFolder(MenuBarRootRow{music.string() + "/", "Music", std::nullopt, true, std::nullopt, true}));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Stopped sharing “Music”. Nothing on your computer was deleted.", false}));
  // One rescan request and then the refresh: an unreachable agent is not asked again, unlike a
  // busy one.
  EXPECT_EQ(log_.events(), (std::vector<std::string>{"refreshSnapshot", "status", "overview", "devices"}));
  EXPECT_TRUE(rootsInFile().empty());
  EXPECT_TRUE(std::filesystem::is_directory(music));

  // An edit that fails is reported, and the rows are refreshed all the same.
  home_.write("support/roots.json", "not json");
  log_.clear();
  wait(model().removeFolder(MenuBarRootRow{music.string(), "Music", std::nullopt, true, std::nullopt, true}));
  ASSERT_TRUE(model().notice());
  EXPECT_TRUE(model().notice()->isError);
  // Only the beginning is compared, since the rest is the reason reported by whatever failed to
  // read the file.
  EXPECT_TRUE(model().notice()->message.starts_with("Could not stop sharing “Music”: ")) << model().notice()->message;
  // No rescan is requested, because the file did not change.
  EXPECT_EQ(log_.events(), (std::vector<std::string>{"status", "overview", "devices"}));
  // A file that cannot be parsed must be left as it was. Replacing it with an empty list would
  // drop every folder the user had chosen.
  EXPECT_EQ(WholeFile::read(dependencies_.configuration.rootsFile), "not json");
}

TEST_F(MenuBarSharingTest, RevokingADeviceReportsTheOutcomeAndReloadsTheList) {
  api_->revoke_ = [](const std::string&) { throw MenuBarAgentError::httpStatus(409); };
  wait(model().revokeDevice(device("phone-1", 100)));
  EXPECT_EQ(model().notice(),
            (MenuBarNotice{"Could not disconnect the device: the agent answered with an error (HTTP 409)", true}));
  // The device list is reloaded even after a refusal, so the window shows what the agent holds
  // now. Status and overview are not asked for.
  EXPECT_EQ(log_.events(), (std::vector<std::string>{"revoke phone-1", "devices"}));

  api_->script([](auto& api) { api.revoke_ = [](const std::string&) {}; });
  wait(model().revokeDevice(device("phone-1", 100)));
  EXPECT_EQ(model().notice(), (MenuBarNotice{"Disconnected “Phone phone-1”.", false}));
  // The log was not cleared in between: one reload belongs to the failed attempt and one to the
  // successful one.
  EXPECT_EQ(log_.count("devices"), 2u);
}

TEST_F(MenuBarSharingTest, AFailedCodeRequestSaysWhy) {
  const auto fail = [](MenuBarAgentError error) { return [error]() -> std::string { throw error; }; };
  // Stands in rows where the older payload call must not be made. If it were, the pairing would
  // end as Ready with this text and the comparison would fail.
  const std::function<std::string()> noPayloadCall = [] { return std::string("never asked"); };
  struct Row {
    MenuBarAgentError inviteError;
    std::function<std::string()> payload;
    Pairing expected;
  };
  // An invitation is asked for first, and only notSupported leads on to the payload call. The
  // first four rows therefore end with the invitation's error, and the other five with the outcome
  // of the payload call, be it a payload or a second error with its own wording.
  const Row rows[] = {
      {MenuBarAgentError::pairingUnavailable("pairing_unavailable: pairing_no_endpoints: none"), noPayloadCall,
       failed("One-scan pairing is not enabled on this agent. Reinstall the agent with the current installer.")},
      {MenuBarAgentError::of(ErrorCase::unreachable), noPayloadCall, failed("The agent is not responding.")},
      {MenuBarAgentError::httpStatus(501), noPayloadCall,
       failed("Could not get a pairing code: the agent answered with an error (HTTP 501)")},
      // Before any setup there is no agent to ask: the window says to set up first.
      {MenuBarAgentError::of(ErrorCase::notSetUp), noPayloadCall,
       failed("Sharing is not set up yet. Choose Start Sharing first, then connect your iPhone.")},
      {MenuBarAgentError::of(ErrorCase::notSupported), [] { return std::string("legacy-payload"); },
       Pairing{Pairing::Ready{"legacy-payload"}}},
      {MenuBarAgentError::of(ErrorCase::notSupported), fail(MenuBarAgentError::of(ErrorCase::notSupported)),
       failed("This agent version cannot create pairing codes. Update the agent.")},
      {MenuBarAgentError::of(ErrorCase::notSupported), fail(MenuBarAgentError::of(ErrorCase::pairingKeyUnavailable)),
       failed("The agent has no pairing key for this computer yet.")},
      {MenuBarAgentError::of(ErrorCase::notSupported), fail(MenuBarAgentError::of(ErrorCase::unreachable)),
       failed("The agent is not responding.")},
      {MenuBarAgentError::of(ErrorCase::notSupported), fail(MenuBarAgentError::pairingUnavailable("x")),
       failed("Could not get a pairing code: pairing is not available on this agent")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.inviteError.what());
    freshModel();
    api_->script([&](auto& api) {
      api.invite_ = [&](const std::vector<std::string>&) -> AgentPairingIssuedInvitation { throw row.inviteError; };
      api.payload_ = row.payload;
    });
    auto requesting = model().requestPairingPayload(1500ms);
    // Loading must be set by the time the call returns, before any answer has arrived.
    EXPECT_EQ(model().pairing(), Pairing{Pairing::Loading{}});
    wait(std::move(requesting));
    EXPECT_EQ(model().pairing(), row.expected);
    // Pairing failures are told through the pairing state alone, so the general notice stays
    // empty.
    EXPECT_EQ(model().notice(), std::nullopt);
    EXPECT_EQ(sleeper_->started(), 0);  // nothing is followed
  }
}

// A code on show stops working with its agent: once no agent answers, the window says so instead
// of waiting on, and the invitation is no longer followed.
TEST_F(MenuBarSharingTest, ACodeOnShowEndsWhenTheAgentStops) {
  api_->invite_ = [](const std::vector<std::string>&) { return invitation("inv"); };
  api_->inviteStatus_ = [](const std::string&) { return inviteStatus("inv", InviteState::pending); };
  // Holds the polling in its pause, so the change of state below can come only from the refresh
  // and not from a status request.
  sleeper_->gate();
  wait(model().requestPairingPayload(1500ms));
  ASSERT_TRUE(std::holds_alternative<Pairing::Invite>(model().pairing().value));
  api_->script([](auto& api) {
    api.status_ = []() -> MenuBarAgentStatus { throw MenuBarAgentError::of(MenuBarAgentError::Case::unreachable); };
  });
  wait(model().refresh());
  EXPECT_EQ(model().pairing(),
            failed("The agent stopped, so this code no longer works. Start sharing again, then create a new code."));
  // The sleeper logs this when its pause is cancelled, which can happen a little after the refresh
  // has ended, so it is awaited rather than checked at once.
  ASSERT_TRUE(pumpUntil([&] { return log_.count("stop requested") == 1; }));
}

TEST_F(MenuBarSharingTest, AnInvitationIsFollowedUntilItEnds) {
  struct Row {
    std::vector<AgentPairingInviteStatus> answers;  // after them the invitation stays pending
    Pairing expected;
  };
  // The name shown falls back in steps: the device's name, then its ID, then plain "iPhone".
  // Superseded, expired and unknown invitations share one message, while a locked one has its own.
  const Row rows[] = {
      {{inviteStatus("inv", InviteState::pending), inviteStatus("inv", InviteState::paired, "phone-9", "Ada's iPhone")},
       Pairing{Pairing::Paired{"Ada's iPhone"}}},
      {{inviteStatus("inv", InviteState::paired, "phone-9")}, Pairing{Pairing::Paired{"phone-9"}}},
      {{inviteStatus("inv", InviteState::paired)}, Pairing{Pairing::Paired{"iPhone"}}},
      {{inviteStatus("inv", InviteState::locked)}, failed("Too many failed attempts. Create a new code.")},
      {{inviteStatus("inv", InviteState::superseded)}, failed("This code is no longer valid. Create a new code.")},
      {{inviteStatus("inv", InviteState::expired)}, failed("This code is no longer valid. Create a new code.")},
      {{inviteStatus("inv", InviteState::unknown)}, failed("This code is no longer valid. Create a new code.")},
  };
  for (const auto& row : rows) {
    freshModel();
    auto answers = std::make_shared<std::deque<AgentPairingInviteStatus>>(row.answers.begin(), row.answers.end());
    api_->script([&](auto& api) {
      api.invite_ = [](const std::vector<std::string>&) { return invitation("inv"); };
      api.inviteStatus_ = [answers](const std::string& id) {
        // An unexpected extra request gets a pending answer instead of reading from an empty
        // deque, and the request count below then gives it away.
        if (answers->empty()) return inviteStatus(id, InviteState::pending);
        auto next = answers->front();
        answers->pop_front();
        return next;
      };
    });
    sleeper_->gate();
    wait(model().requestPairingPayload(1500ms));
    EXPECT_EQ(model().pairing(), shown("inv"));
    // One release for each scripted answer, since a pause comes before each status request. They
    // are handed out together, so one meant for a pause that has not begun yet must still count
    // when it does.
    for (std::size_t answer = 0; answer < row.answers.size(); ++answer) sleeper_->release();
    ASSERT_TRUE(pumpUntil([&] { return model().pairing() == row.expected; })) << ::testing::PrintToString(row.expected.value.index());
    const bool paired = std::holds_alternative<Pairing::Paired>(row.expected.value);
    // Only a successful pairing reloads the device list, so the new device appears in it. The
    // other endings have nothing to wait for here.
    ASSERT_TRUE(pumpUntil([&] { return !paired || log_.count("devices") == 1; }));
    // Each status request came one interval after the last, and none followed the end.
    std::this_thread::sleep_for(30ms);
    // Real time has passed for a stray request to arrive. Running the queued work now lets its
    // effects show before the counts are checked.
    executor_.runPending();
    EXPECT_EQ(log_.count("inviteStatus inv"), row.answers.size());
    EXPECT_EQ(log_.count("sleep 1500"), row.answers.size());
  }
}

TEST_F(MenuBarSharingTest, PollingOutlivesFailedStatusRequestsButNotAnotherInvitation) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  api_->invite_ = [](const std::vector<std::string>&) { return invitation("inv"); };
  // Calls one and two fail, three is pending and four names another invitation. Reaching the
  // fourth proves that failures did not end the polling; staying at four proves that the foreign
  // answer did.
  api_->inviteStatus_ = [calls](const std::string& id) {
    ++*calls;
    if (*calls <= 2) throw MenuBarAgentError::of(ErrorCase::unreachable);
    if (*calls == 3) return inviteStatus(id, InviteState::pending);
    return inviteStatus("someone-else", InviteState::paired);
  };
  wait(model().requestPairingPayload(1500ms));
  ASSERT_TRUE(pumpUntil([&] { return *calls == 4; }));
  std::this_thread::sleep_for(30ms);
  executor_.runPending();
  EXPECT_EQ(*calls, 4);  // the foreign answer ended the polling
  EXPECT_EQ(model().pairing(), shown("inv"));
  // The result says whether to keep polling: false for an answer about another invitation, true
  // while the shown one is pending. Neither changes the code on show, even though the foreign
  // answer says paired.
  EXPECT_EQ(wait(model().apply(inviteStatus("someone-else", InviteState::paired))), false);
  EXPECT_EQ(wait(model().apply(inviteStatus("inv", InviteState::pending))), true);
  EXPECT_EQ(model().pairing(), shown("inv"));
}

TEST_F(MenuBarSharingTest, ANewRequestCancelsThePollingOfTheOldOne) {
  sleeper_->gate();
  auto issued = std::make_shared<std::atomic<int>>(0);
  api_->invite_ = [issued](const std::vector<std::string>&) { return invitation("inv-" + std::to_string(++*issued)); };
  api_->inviteStatus_ = [](const std::string& id) { return inviteStatus(id, InviteState::pending); };

  wait(model().requestPairingPayload(1500ms));
  // The first polling must be inside its pause before the second request is made, or its
  // cancellation would not reach the sleeper's log.
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 1; }));
  // Makes the public address known between the two requests, so the log can tell them apart: the
  // second invitation offers it and the first does not.
  wait(model().checkPublicIPv4());
  wait(model().requestPairingPayload(1500ms));
  EXPECT_EQ(model().pairing(), shown("inv-2"));
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 2 && log_.count("stop requested") == 1; }));
  // The first polling has been cancelled, so this release serves the second one, whose status
  // request follows.
  sleeper_->release();
  ASSERT_TRUE(pumpUntil([&] { return log_.count("inviteStatus inv-2") == 1; }));
  EXPECT_EQ(log_.count("inviteStatus inv-1"), 0u);

  // Kept in one variable so that both iterators below point into the same vector and can be
  // compared by position.
  const auto events = log_.events();
  const auto stopped = std::find(events.begin(), events.end(), "stop requested");
  const auto second = std::find(events.begin(), events.end(), "invite[203.0.113.7]");
  EXPECT_LT(stopped, second);  // cancelled before the new invitation was asked for
  EXPECT_EQ(std::count(events.begin(), events.end(), "invite[]"), 1);  // the first offered no public address

  // Cancelled while it waits for its next look: one cancelled between a look and the wait ends
  // without waiting, so the sleeper would never hear of the stop.
  ASSERT_TRUE(pumpUntil([&] { return sleeper_->started() == 3; }));
  model().cancelPairingPolling();  // a closing pairing window
  ASSERT_TRUE(pumpUntil([&] { return log_.count("stop requested") == 2; }));
}

}  // namespace menu_bar_view_model_sharing_test
}  // namespace kestrova
