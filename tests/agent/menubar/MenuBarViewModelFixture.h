#pragma once

// The view model against doubles: a scripted agent, desktop and service, a sleeper that records
// its pauses (and, when gated, holds them until the test lets go), and a manual main executor
// that the test's own thread pumps. Every double writes into one event log, so tests can check
// the order in which the model did things.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/menubar/MenuBarTestPrinting.h"
#include "agent/menubar/MenuBarViewModel.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// What happened, in order, across threads.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The agent's answers. Each call logs its name, then runs its answer under the lock that script()
// takes, so a test may change answers while the model polls.
class ScriptedAgentAPI final : public MenuBarAgentAPI {
 public:
  explicit ScriptedAgentAPI(EventLog& log) : log_(log) {}

  std::function<MenuBarAgentStatus()> status_;
  std::function<AgentLocalOverviewPayload()> overview_;
  std::function<std::vector<AgentPairedDevicePayload>()> devices_;
  mutable std::deque<std::function<void()>> refreshAnswers_;  // one per request; none left: success
  std::function<void(const std::string&)> revoke_ = [](const std::string&) {};
  std::function<AgentPairingIssuedInvitation(const std::vector<std::string>&)> invite_;
  std::function<std::string()> payload_;
  std::function<AgentPairingInviteStatus(const std::string&)> inviteStatus_;

  void script(const std::function<void(ScriptedAgentAPI&)>& change) {
    std::lock_guard lock(mutex_);
    change(*this);
  }

  MenuBarAgentStatus status() const override { return answer("status", status_); }
  AgentLocalOverviewPayload overview() const override { return answer("overview", overview_); }
  std::string pairingPayload() const override { return answer("payload", payload_); }
  AgentPairingIssuedInvitation pairingInvite(const std::vector<std::string>& publicHosts) const override {
    std::string hosts;
    for (const auto& host : publicHosts) hosts += (hosts.empty() ? "" : ",") + host;
    std::lock_guard lock(mutex_);
    log_.add("invite[" + hosts + "]");
    return invite_(publicHosts);
  }
  AgentPairingInviteStatus pairingInviteStatus(const std::string& inviteID) const override {
    std::lock_guard lock(mutex_);
    log_.add("inviteStatus " + inviteID);
    return inviteStatus_(inviteID);
  }
  std::vector<AgentPairedDevicePayload> devices() const override { return answer("devices", devices_); }
  void revoke(const std::string& deviceID) const override {
    std::lock_guard lock(mutex_);
    log_.add("revoke " + deviceID);
    revoke_(deviceID);
  }
  void refreshSnapshot() const override {
    std::lock_guard lock(mutex_);
    log_.add("refreshSnapshot");
    if (refreshAnswers_.empty()) return;
    const auto next = refreshAnswers_.front();
    refreshAnswers_.pop_front();
    next();
  }

 private:
  template <class Result>
  Result answer(const char* name, const std::function<Result()>& answerFunction) const {
    std::lock_guard lock(mutex_);
    log_.add(name);
    return answerFunction();
  }

  EventLog& log_;
  mutable std::mutex mutex_;
};

class ScriptedSystemActions final : public MenuBarSystemActions {
 public:
  explicit ScriptedSystemActions(EventLog& log) : log_(log) {}

  std::function<MenuBarLoginItemStatus(bool)> setLaunchAtLogin_;
  std::function<std::string()> publicIPv4_ = [] { return std::string("203.0.113.7"); };
  std::function<void(const std::string&)> restart_ = [](const std::string&) {};
  MenuBarLoginItemStatus loginItemStatus_ = MenuBarLoginItemStatus::disabled;

  MenuBarLoginItemStatus setLaunchAtLogin(bool enabled) override { return setLaunchAtLogin_(enabled); }
  std::string fetchPublicIPv4() override {
    log_.add("fetchPublicIPv4");
    return publicIPv4_();
  }
  MenuBarLoginItemStatus loginItemStatus() override { return loginItemStatus_; }
  bool openLogDirectory(const std::filesystem::path& folder) override {
    log_.add("openLogDirectory " + folder.string());
    return canShowFolders_;
  }
  bool canShowFolders_ = true;
  void restartAgent(const std::string& label) override {
    log_.add("restartAgent " + label);
    restart_(label);
  }
  void openLoginItemSettings() override {}

 private:
  EventLog& log_;
};

// Logs "sleep <milliseconds>" for every pause. Ungated, a pause ends at once; gated, it lasts until
// the test releases it or the pause is stopped ("stop requested" is logged when that is asked).
class RecordingSleeper final : public MenuBarSleeper {
 public:
  explicit RecordingSleeper(EventLog& log) : log_(log) {}

  void sleep(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    log_.add("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
    if (!gated_) {
      ++started_;
      changed_.notify_all();
      return;
    }
    lock.unlock();
    // Logged on the thread that asks for the stop, at that moment. The sleep ends only once the
    // callback has logged: a sleep woken by the stop itself could drop a callback not yet run.
    bool stopHeard = false;
    std::stop_callback onStop(stop, [&] {
      log_.add("stop requested");
      std::lock_guard heard(mutex_);
      stopHeard = true;
      changed_.notify_all();
    });
    lock.lock();
    ++started_;  // counted once the stop would be heard
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > 0 || stopHeard; });
    if (!stopHeard) --released_;
  }

  void gate() {
    std::lock_guard lock(mutex_);
    gated_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  EventLog& log_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool gated_ = false;
  int released_ = 0;
  int started_ = 0;
};

class MenuBarViewModelTest : public ::testing::Test {
 protected:
  using ErrorCase = MenuBarAgentError::Case;

  MenuBarViewModelTest() : api_(std::make_shared<ScriptedAgentAPI>(log_)),
                           system_(std::make_shared<ScriptedSystemActions>(log_)),
                           sleeper_(std::make_shared<RecordingSleeper>(log_)) {
    api_->status_ = [this] { return runningStatus(); };
    api_->overview_ = [] { return AgentLocalOverviewPayload{}; };
    api_->devices_ = [] { return std::vector<AgentPairedDevicePayload>{}; };
    dependencies_.configuration.rootsFile = home_ / "support" / "roots.json";
    dependencies_.configuration.agentHTTPPort = 18783;
    dependencies_.api = api_;
    dependencies_.system = system_;
    dependencies_.mainExecutor = &executor_;
    dependencies_.sleeper = sleeper_;
    dependencies_.service.state = [this] { return serviceState_.load(); };
    dependencies_.service.install = [this](const AgentSetupPaths& paths, const AgentSetupOptions& options) {
      log_.add("install");
      installs_.push_back({paths, options});
      if (installFailure_) throw std::runtime_error(*installFailure_);
      if (startedAgentAnswers_) api_->script([this](auto& api) { api.status_ = [this] { return runningStatus(); }; });
    };
    dependencies_.service.restart = [this] {
      log_.add("service restart");
      ++serviceRestarts_;
    };
    dependencies_.service.startInBackground = [this](const AgentSetupPaths&, const AgentSetupOptions&) {
      log_.add("startInBackground");
      if (installFailure_) throw std::runtime_error(*installFailure_);
      if (startedAgentAnswers_) api_->script([this](auto& api) { api.status_ = [this] { return runningStatus(); }; });
      return MenuBarServiceControl::AgentEnded([this] { return startedAgentEnded_.load(); });
    };
    dependencies_.service.stopAgent = [this](const AgentSetupPaths&) { log_.add("stopAgent"); };
    dependencies_.service.logSize = [](const AgentSetupPaths&) { return std::uint64_t{0}; };
    dependencies_.service.lastLogLine = [this](const AgentSetupPaths&, std::uint64_t) { return lastLogLine_; };
    dependencies_.now = [] { return now; };
    dependencies_.lanIPv4 = [] { return std::vector<std::string>{"192.168.1.10"}; };
    dependencies_.setupPaths = [this] { return paths(); };
    dependencies_.defaults = UserDefaults::suite(MenuBarViewModel::defaultsSuiteName,
                                                 UserDefaultsFolders{home_ / "config", home_ / "data"});
    dependencies_.applicationBuild = "42";
  }

  static constexpr Date now = Date(std::chrono::seconds(1'800'000'000));

  AgentSetupPaths paths() const { return AgentSetupPaths{home_ / "support", home_.path(), home_ / "logs"}; }

  MenuBarAgentStatus runningStatus() const {
    MenuBarAgentStatus status;
    status.status = "ok";
    status.itemCount = 7;
    return status;
  }

  MenuBarViewModel& model() {
    if (!model_) model_ = std::make_unique<MenuBarViewModel>(dependencies_);
    return *model_;
  }

  // Pumps the main executor until the operation's last change is made.
  template <class Result>
  Result wait(std::future<Result> operation) {
    EXPECT_TRUE(executor_.runUntil([&] { return operation.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "the operation did not finish";
    return operation.get();
  }
  bool pumpUntil(const std::function<bool()>& done) { return executor_.runUntil(done); }

  // Drops the model and starts over with a fresh sleeper and an empty log; the next model() call
  // builds a new model from dependencies_.
  void freshModel() {
    TearDown();
    sleeper_ = std::make_shared<RecordingSleeper>(log_);
    dependencies_.sleeper = sleeper_;
    log_.clear();
  }

  void TearDown() override {
    // The model goes on the main thread: work its workers still post is skipped from here on.
    model_.reset();
    executor_.runPending();
  }

  static AgentPairedDevicePayload device(std::string id, std::int64_t pairedAtSeconds,
                                         std::optional<std::int64_t> revokedAtSeconds = std::nullopt) {
    AgentPairedDevicePayload payload;
    payload.deviceID = id;
    payload.displayName = "Phone " + id;
    payload.platform = "iPhone";
    payload.pairedAt = dates::fromWholeSeconds(pairedAtSeconds);
    payload.lastSeenAt = payload.pairedAt;
    if (revokedAtSeconds) payload.revokedAt = dates::fromWholeSeconds(*revokedAtSeconds);
    return payload;
  }

  TemporaryFolder home_;
  EventLog log_;
  ManualMenuBarExecutor executor_;
  std::shared_ptr<ScriptedAgentAPI> api_;
  std::shared_ptr<ScriptedSystemActions> system_;
  std::shared_ptr<RecordingSleeper> sleeper_;
  std::atomic<AgentService::State> serviceState_{AgentService::State::running};
  std::vector<std::pair<AgentSetupPaths, AgentSetupOptions>> installs_;  // written on a worker, read after
  std::optional<std::string> installFailure_;
  bool startedAgentAnswers_ = true;  // an agent installed or started answers from then on
  std::optional<std::string> lastLogLine_;
  std::atomic<bool> startedAgentEnded_{false};  // the agent started in the background has ended
  std::atomic<int> serviceRestarts_{0};
  MenuBarViewModel::Dependencies dependencies_;
  std::unique_ptr<MenuBarViewModel> model_;
};

}  // namespace kestrova::testing
