#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/menubar/MenuBarAddresses.h"
#include "agent/menubar/MenuBarAgentAPI.h"
#include "agent/menubar/MenuBarAgentState.h"
#include "agent/menubar/MenuBarConfiguration.h"
#include "agent/menubar/MenuBarExecutor.h"
#include "agent/menubar/MenuBarLoginItemStatus.h"
#include "agent/menubar/MenuBarNotice.h"
#include "agent/menubar/MenuBarPairingState.h"
#include "agent/menubar/MenuBarRootRow.h"
#include "agent/menubar/MenuBarRootsFile.h"
#include "agent/menubar/MenuBarServiceControl.h"
#include "agent/menubar/MenuBarSleeper.h"
#include "agent/menubar/MenuBarStatusInterpreter.h"
#include "agent/menubar/MenuBarSystemActions.h"
#include "agent/menubar/MenuBarWorkerPool.h"
#include "platform/defaults/UserDefaults.h"

namespace kestrova {

// The tray's one model of the agent: what the last poll saw, what the user's operations did, and
// the state of pairing a phone. The windows read it and call its operations.
//
// Threads. The model belongs to its main executor: construct it, destroy it, read it and call it
// only there. Every field changes only in work posted to that executor, and the observers are told
// on it just before the change. The blocking steps of an operation (agent requests, pauses, roots
// file edits, the installation) run on the model's worker pool, which posts the operation's
// changes to the main executor one by one, in order, waiting for each. An operation returns a
// future that is ready once its last change is made; operations never fail.
//
// Destroying the model stops the polling loops and waits for the workers; work they posted and
// that has not run yet is then skipped.
class MenuBarViewModel {
 public:
  // How long a notice that reports success stays once its operation is over.
  static constexpr std::chrono::seconds noticeLifetime{10};
  // How long an added folder is followed in the agent's overview, and how often.
  static constexpr std::chrono::seconds scanWatchLimit{30};
  static constexpr std::chrono::seconds scanWatchInterval{1};

  // The defaults key naming the tray build for which the agent was last restarted automatically.
  static constexpr const char* agentRestartedForBuildKey = "agentRestartedForBuild";
  // The tray's own defaults suite.
  static constexpr const char* defaultsSuiteName = "com.norrit.tovrel";

  struct Dependencies {
    MenuBarConfiguration configuration;
    std::shared_ptr<const MenuBarAgentAPI> api;
    std::shared_ptr<MenuBarSystemActions> system;
    MenuBarExecutor* mainExecutor = nullptr;  // outlives the model
    std::shared_ptr<MenuBarSleeper> sleeper;
    MenuBarServiceControl service;
    std::function<Date()> now;
    // The machine's LAN IPv4 addresses, as LocalNetworkAddresses::ipv4 orders them.
    std::function<std::vector<std::string>()> lanIPv4;
    // The setup's standard paths for the user's home folder.
    std::function<AgentSetupPaths()> setupPaths;
    // May be null: nothing is remembered, so no automatic restart happens.
    std::shared_ptr<UserDefaults> defaults;
    // The tray's build as set when it was built; the build rule (trimmed, "$(" or empty is none)
    // is applied here.
    std::optional<std::string> applicationBuild;
    // The executable lies under the install prefix: a packaged installation, which may take over
    // an older script-installed agent.
    bool runsFromInstallPrefix = false;
    std::size_t workerCount = 4;
    // How long a started or restarted agent that still runs may take to answer before the start
    // counts as failed: a limit only a hung agent reaches (a start ends sooner once the agent
    // answers or ends).
    std::chrono::milliseconds startAnswerLimit{180000};
    // What Start Sharing sets up: setupOptions() (a test moves the ports off the user's own).
    AgentSetupOptions installOptions = setupOptions();

    // The running tray's: the environment's configuration, the HTTP client, the desktop actions,
    // systemd, the boot clock, the defaults suite above.
    static Dependencies live(MenuBarExecutor& mainExecutor);
  };

  // The menu-bar role's fixed setup: ports 18783 and 18784, UPnP, idle-sleep prevention, depth 3,
  // no public endpoints, and the relay named by $KESTROVA_RELAY_BASE_URL (none without it).
  static AgentSetupOptions setupOptions();

  // Reads the service's and the login item's state; sends nothing to the agent, starts nothing.
  explicit MenuBarViewModel(Dependencies dependencies);
  ~MenuBarViewModel();

  MenuBarViewModel(const MenuBarViewModel&) = delete;
  MenuBarViewModel& operator=(const MenuBarViewModel&) = delete;

  // Called before every change of an observable field.
  void observe(std::function<void()> willChange);

  // Observable fields.
  const MenuBarAgentState& state() const { return state_; }
  const std::optional<MenuBarAgentStatus>& status() const { return status_; }
  const std::vector<MenuBarRootRow>& roots() const { return roots_; }
  const std::vector<MenuBarAddresses::AddressRow>& addresses() const { return addresses_; }
  const std::optional<std::string>& publicIPv4() const { return publicIPv4_; }
  bool publicIPv4Failed() const { return publicIPv4Failed_; }
  bool isAddingFolder() const { return isAddingFolder_; }
  MenuBarLoginItemStatus loginItemStatus() const { return loginItemStatus_; }
  const MenuBarPairingState& pairing() const { return pairing_; }
  const std::vector<AgentPairedDevicePayload>& devices() const { return devices_; }
  const std::optional<MenuBarNotice>& notice() const { return notice_; }
  AgentService::State agentServiceState() const { return agentServiceState_; }
  // While the service is failed: the last line its agent logged, in its own words.
  const std::optional<std::string>& serviceFailureReason() const { return serviceFailureReason_; }
  bool isInstallingAgent() const { return isInstallingAgent_; }

  const MenuBarConfiguration& configuration() const { return dependencies_.configuration; }
  MenuBarSystemActions& system() const { return *dependencies_.system; }

  // "Agent <version>" or "Agent <version> (<gitCommit>)"; none without a status, its agent record
  // or a version. The build is not shown.
  std::optional<std::string> agentVersion() const;
  // The login item is enabled or waiting for approval.
  bool launchAtLogin() const;
  // The banner with its button shows instead of the state's detail: serviceSummary() offers Start
  // Sharing, or the login item waits for approval.
  bool needsServiceSetup() const;
  // The last poll read this setup's agent's status.
  bool agentAnswers() const;
  // Sharing runs as the user set it up: the agent answers, and the service manager (where there is
  // one) has it running. What the windows mark as success.
  bool sharingRuns() const;

  // Where sharing stands, by the one rule every view reads.
  enum class SharingPhase {
    checking,      // nothing heard yet
    starting,      // a start is under way, or an agent runs that has not answered yet
    running,       // this setup's agent answers (with or without a complaint), whoever started it
    unresponsive,  // the service manager runs the agent, which does not answer
    stopped,       // no agent runs: it was stopped, or it ended without a word
    failed,        // the agent ended in failure (the service manager may be starting it again)
    blocked,       // another program, or another setup's agent, answers on the port
    notSetUp,      // sharing was never set up for this user
    needsApproval, // the login item waits for the user's approval
  };
  // What the windows say about sharing: the popover's state title and banner, the settings
  // window's headline, note and button come from here alone.
  struct ServiceSummary {
    enum class Tone { good, neutral, warning };
    SharingPhase phase = SharingPhase::checking;
    std::string title;     // the popover's state word: "Running", "Starting…", "Failed", …
    std::string headline;  // the settings window's words for the same
    std::optional<std::string> note;  // a plainer second line: how it runs, or why it stopped
    Tone tone = Tone::neutral;
    bool offersStart = false;  // Start Sharing is the way on
    friend bool operator==(const ServiceSummary&, const ServiceSummary&) = default;
  };
  ServiceSummary serviceSummary() const;
  // The agent state the views draw their icon and dot from: the agent's own while it answers,
  // otherwise the one that goes with serviceSummary()'s phase.
  MenuBarAgentState shownState() const;
  // This setup's agent holds its state folder but does not answer: its process.
  const std::optional<int>& unresponsiveAgent() const { return unresponsiveAgent_; }

  // How the agent that was running ended, as the tray learnt when it did; cleared once an agent
  // answers again or a start begins.
  struct AgentEnd {
    bool failed = false;  // not a requested stop
    std::optional<std::string> reason;
    bool restartPending = false;  // the service manager will start it again
    friend bool operator==(const AgentEnd&, const AgentEnd&) = default;
  };
  const std::optional<AgentEnd>& agentEnd() const { return agentEnd_; }

  // The windows' own updates: the scene's fresh service state (with the failed agent's reason read
  // from its log), and a closing pairing window.
  void setAgentServiceState(AgentService::State state);
  void cancelPairingPolling();

  // Status; then, only when it answered, overview (a failure leaves it out) and the device list;
  // then the LAN addresses; then apply(). A failed status keeps roots and devices. Answers that come
  // back after those of a refresh begun later are dropped.
  std::future<void> refresh();
  // The devices not revoked, newest pairing first (stable); a failed call empties the list.
  std::future<void> refreshDevices();
  // Applies one poll: state, status, roots (only for a status), the address inputs, then the
  // address rows. Roots just added or stopped keep their rows as the user left them until the
  // agent's overview agrees. An answer clears the failure notice of an earlier install or restart;
  // a notice that is no error goes once it has been seen for noticeLifetime with no operation
  // under way; and a pairing code on show ends once no agent answers.
  void apply(const MenuBarStatusOutcome& statusResult, const std::optional<AgentLocalOverviewPayload>& overview,
             const std::vector<std::string>& lanIPv4);

  // Starts the polling loop once (a second call changes nothing): refresh, service state, the
  // one-time takeover of a script-installed agent, the outdated-agent check, then a pause of
  // `interval` on the boot clock. The first refresh comes at once. It runs until the model goes.
  // Beside it, where the service control can watch the agent, the agent's end is followed as it
  // happens: agentEnd() and the state change at once, and an agent that takes its place (started
  // again by the service manager or by hand) shows as starting until it answers or ends.
  void startPolling(std::chrono::nanoseconds interval);

  // The setup with setupOptions() and the service, then a wait of up to startAnswerLimit for the
  // agent to answer; notice cleared, or "Couldn't start sharing: …" (a start that no answer follows
  // counts as failed, with the agent's last log line); the service state read again; 2 s; a
  // refresh. After a start that answered, that refresh is repeated until the views hold the agent's
  // answer whole (status and overview), the agent ends or startAnswerLimit passes again (told as a
  // start that failed, unless only the overview is missing). isInstallingAgent holds until the
  // last refresh ends. Where the service manager cannot be used (state unavailable), the agent is
  // started in the background from the same setup instead, unless one already answers; the notice
  // then says how it runs.
  std::future<void> installAgent();
  // Restarts the service through the system actions: "Restarting the agent…" and checking, or
  // "Could not restart the agent: …" with the state unchanged; 2 s; the wait for an answer, whose
  // failure is told the same way; a refresh. Without a usable service manager the agent holding
  // the state folder is stopped and one started in the background.
  std::future<void> restartAgent();
  // Shows the log folder; where nothing on this desktop can, the notice says where the logs are.
  void showLogs();
  // Changes the login item (blocking, briefly): its new status, with the approval notice when it
  // needs one; on failure the status read afresh and "Could not change the login item: …".
  void setLaunchAtLogin(bool enabled);
  // Once per model, for a packaged tray that finds a script agent: installs, and spends the
  // polling loop's takeover when the service was already running.
  std::future<void> migrateScriptInstallIfNeeded(const AgentSetupPaths& paths);

  // Adds the folder to the roots file (roots-file edits run one at a time), shows its row at once
  // with "Adding “name”…", then asks the agent to rescan, up to `attempts` times (at least once)
  // while it answers busy, `retryDelay` apart. An agent that does not serve that request (one
  // with its folder index attached retires it) is followed through its overview instead, every
  // second for up to scanWatchLimit, until the folder is listed with its count. Then a refresh.
  // Notices: "Added “name”." once scanned or "… The agent will scan it shortly.", or "Could not
  // add the folder: …" with nothing asked of the agent. isAddingFolder holds throughout.
  std::future<void> addFolder(const std::filesystem::path& folder,
                              std::optional<MenuBarRootsFile::BookmarkMaker> makeBookmark,
                              std::chrono::nanoseconds retryDelay, int attempts);
  // Drops the row's folder from the roots file and its row at once; one rescan request whose
  // failure is ignored; a refresh. The folder itself is never touched.
  std::future<void> removeFolder(const MenuBarRootRow& row);
  // Revokes the device ("Disconnected “name”." or "Could not disconnect the device: <error>"),
  // then reloads the device list either way.
  std::future<void> revokeDevice(const AgentPairedDevicePayload& device);
  // Asks for the public address; a failure clears it and sets publicIPv4Failed. Then the rows.
  std::future<void> checkPublicIPv4();
  // Cancels the pairing under way, then asks for an invitation (offering the public address when
  // known) and follows it every `pollInterval` until it ends; an agent without invitations gives
  // its older pairing text, which is not followed. Failures go into pairing(), never notice().
  std::future<void> requestPairingPayload(std::chrono::nanoseconds pollInterval);
  // One answer about the invitation shown: true to go on following it.
  std::future<bool> apply(const AgentPairingInviteStatus& inviteStatus);

 private:
  struct Closing {};  // thrown on a worker when the model goes while it waits for the main thread

  template <class Body>
  auto onMain(Body body);
  std::future<void> launch(std::function<void()> work);
  void willChange();
  template <class Field, class Value>
  void change(Field& field, Value&& value) {
    willChange();
    field = std::forward<Value>(value);
  }

  // Who answers on the agent's port now: this setup's agent (a status it can read, asked with this
  // setup's tokens), another program (any other answer), or nobody.
  enum class AgentProbe { ours, other, none };
  static AgentProbe probeOf(const MenuBarStatusOutcome& outcome);

  // Worker-side steps, shared by the operations.
  // Returns who answered the refresh's status (applied or not).
  AgentProbe refreshNow();
  void refreshDevicesNow();
  void installNow();
  AgentProbe probeAgent();
  // A refresh, and whether the views hold this setup's agent's answer whole after it: its status,
  // and the overview that tells whether its folders are what a missing snapshot is about. An
  // answer not yet whole counts as none.
  AgentProbe showAnswer();
  // The service's agent has ended: the unit is failed (or waits to restart) or stopped.
  MenuBarServiceControl::AgentEnded serviceEnded() const;
  std::uint64_t logSizeNow(const AgentSetupPaths& paths) const;
  MenuBarServiceControl::UnitFailure failureReasonFor(AgentService::State state) const;
  void setServiceFailure(const MenuBarServiceControl::UnitFailure& failure);
  // Asks `ask` (who answers) until this setup's agent answers, up to startAnswerLimit, and no
  // longer once `ended` (when given) says the started agent has gone; none, or why the start
  // failed, in the agent's own words (its last log line since `logStart`) where it left some. An
  // agent that ended is told in `endedWith`, when given.
  std::optional<std::string> awaitAnswer(const AgentSetupPaths& paths, std::uint64_t logStart,
                                         const MenuBarServiceControl::AgentEnded& ended,
                                         std::optional<AgentEnd>* endedWith, const std::function<AgentProbe()>& ask);
  // With no agent to ask (none answers, or no token to ask with): the roots file's folders, marked
  // not served. Absent after an answer, or when the file cannot be read (the rows stay).
  std::optional<std::vector<MenuBarRootRow>> rowsNotServed(const MenuBarStatusOutcome& outcome) const;
  // Waits for the agent's overview to list `folderKey` (a standardized folder path) with a count.
  bool followScan(const std::string& folderKey);
  bool applyInviteStatusNow(const AgentPairingInviteStatus& inviteStatus);
  void pollingCycle(std::chrono::nanoseconds interval);
  void watchAgent();
  // Tells the end of `agent` once the service manager that ran it (as `before` said) has its
  // account of it, or what is known after a while without, then again once it has. The report
  // counts as refresh `refreshNumber`; `startsBefore` is startsWithNoAgent_ when the agent was found.
  void reportAgentEnd(const MenuBarServiceControl::AgentExit& exit, int agent,
                      const std::optional<MenuBarServiceControl::UnitAccount>& before, std::uint64_t refreshNumber,
                      std::uint64_t startsBefore);
  // `accountedByManager`: the service manager that ran the agent has recorded its end, so what it
  // says now is of the end or of what it did since (another agent started in its place). Nothing is
  // told once a start has found that agent gone: that start tells what followed.
  void publishAgentEnd(const MenuBarServiceControl::AgentExit& exit, std::uint64_t refreshNumber,
                       bool accountedByManager, std::uint64_t startsBefore);
  void followStartingAgent();
  // No agent of this setup runs: nothing holds the state folder's lock (true when that cannot be
  // told, as a status that went unanswered then says all there is).
  bool agentKnownStopped(const AgentSetupPaths& paths) const;
  void restartOutdatedAgentIfNeeded(const AgentSetupPaths& paths);
  bool shouldTakeOverScriptInstall(const AgentSetupPaths& paths) const;
  void followInvite(std::string inviteID, std::chrono::nanoseconds interval, std::stop_token stop);
  void askForPairing(std::chrono::nanoseconds pollInterval, std::stop_source request);
  void pause(std::chrono::nanoseconds duration) { dependencies_.sleeper->sleep(duration, closing_.get_token()); }
  // A pause on the steady clock, whatever the sleeper: the agent's watch never spins on a double.
  void waitQuietly(std::chrono::nanoseconds duration);

  // Main-thread steps.
  void rebuildAddresses();
  void expireNotice();
  // A code on show stops working with its agent: the window says so rather than wait on.
  void endPairingWithTheAgent();
  void setPairingFailed(std::string message) { change(pairing_, MenuBarPairingState{MenuBarPairingState::Failed{std::move(message)}}); }

  Dependencies dependencies_;
  std::vector<std::function<void()>> observers_;

  MenuBarAgentState state_;
  std::optional<MenuBarAgentStatus> status_;
  std::vector<MenuBarRootRow> roots_;
  std::vector<MenuBarAddresses::AddressRow> addresses_;
  std::optional<std::string> publicIPv4_;
  bool publicIPv4Failed_ = false;
  bool isAddingFolder_ = false;
  MenuBarLoginItemStatus loginItemStatus_ = MenuBarLoginItemStatus::disabled;
  MenuBarPairingState pairing_;
  std::vector<AgentPairedDevicePayload> devices_;
  std::optional<MenuBarNotice> notice_;
  // The failure notice of an install or restart, cleared by the next answer of the agent.
  std::optional<MenuBarNotice> serviceFailureNotice_;
  // Folders added (keys: standardized paths) whose rows show before the agent lists them, and
  // folders stopped whose rows stay hidden while the agent still lists them.
  std::vector<MenuBarRootRow> pendingRoots_;
  std::vector<std::string> stoppedRoots_;
  std::vector<std::string> lanIPv4_;
  std::optional<AgentLocalOverviewPayload> overview_;
  bool pollingStarted_ = false;
  std::optional<std::stop_source> pairingRequest_;  // the request (and its following) under way
  AgentService::State agentServiceState_ = AgentService::State::unavailable;
  std::optional<std::string> serviceFailureReason_;
  bool serviceRestartPending_ = false;
  std::optional<AgentEnd> agentEnd_;
  bool agentStarting_ = false;  // an agent runs that came after one ended, and has not answered yet
  // The last poll found this setup's agent holding its state folder without answering (frozen,
  // or too busy): the process that does.
  std::optional<int> unresponsiveAgent_;
  // The notice the last poll saw, and when it first saw it (dependencies_.now()).
  std::optional<MenuBarNotice> noticeSeen_;
  Date noticeSeenAt_{};
  bool isInstallingAgent_ = false;
  bool launchMigrationAttempted_ = false;
  bool approvedTakeoverAttempted_ = false;
  bool agentBuildChecked_ = false;

  // The poll's refresh and an operation's overlap, and the one that began first may answer last.
  // Each takes a number as it begins; an answer is applied only when no refresh that began later
  // has been applied already, so a listing read before a folder edit never replaces one read after.
  std::atomic<std::uint64_t> refreshesBegun_{0};
  std::uint64_t newestRefreshApplied_ = 0;  // main thread
  // Starts (Start Sharing, a takeover) that found no agent holding the state folder. The watch may
  // hear of an agent's end only after such a start has told how it went: that end came before it.
  std::atomic<std::uint64_t> startsWithNoAgent_{0};

  std::mutex rootsEditMutex_;  // one roots-file edit at a time, across workers
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read and written on the main thread
  std::stop_source closing_;
  std::unique_ptr<MenuBarWorkerPool> workers_;  // last: its threads use everything above
};

// Runs `body` on the main executor and waits for its result; throws Closing when the model goes
// first.
template <class Body>
auto MenuBarViewModel::onMain(Body body) {
  using Result = std::invoke_result_t<Body&>;
  using Stored = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  struct Handoff {
    std::mutex mutex;
    std::condition_variable_any finished;
    std::optional<Stored> value;
    std::exception_ptr failure;
  };
  auto handoff = std::make_shared<Handoff>();
  dependencies_.mainExecutor->post([handoff, alive = alive_, &body] {
    // A model that is gone has released its waiting workers; its work must not run.
    if (!*alive) return;
    std::optional<Stored> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<Result>) {
        body();
        value = true;
      } else {
        value = body();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(handoff->mutex);
      handoff->value = std::move(value);
      handoff->failure = failure;
    }
    handoff->finished.notify_all();
  });
  std::unique_lock lock(handoff->mutex);
  const std::stop_token closing = closing_.get_token();
  if (!handoff->finished.wait(lock, closing, [&] { return handoff->value.has_value() || handoff->failure; })) {
    throw Closing{};
  }
  if (handoff->failure) std::rethrow_exception(handoff->failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*handoff->value);
}

}  // namespace kestrova
