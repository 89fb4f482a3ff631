/*
 * Lets a test drive the tray scene from its own thread, with no dialog ever waiting for a user.
 * Tests adjust the environment and doubles first, then call scene(), which builds the scene around
 * the model on first use. Work posted to the executor moves on only while spin() or finish() runs
 * events. TearDown() takes the scene and model apart before the fixture's members go.
 */
#pragma once

// The view model's scripted doubles (agent, desktop, service, sleeper) with the Qt event loop as
// its main executor, a scene around it, and dialogs whose answers the test sets.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <deque>
#include <thread>

#include "agent/menubar/MenuBarViewModelFixture.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/QtMenuBarExecutor.h"
#include "agent/menubar/tray/TrayTestSupport.h"

namespace kestrova::testing {

class AnsweredDialogs final : public MenuBarDialogs {
 public:
  // Answers are used up front to back. With alertAnswers holding one true, the first confirm()
  // returns true and the second false, as an empty queue declines.
  std::deque<std::optional<std::filesystem::path>> folderAnswers;
  std::deque<bool> alertAnswers;
  std::vector<FolderPanel> panels;
  std::vector<Alert> alerts;

  std::optional<std::filesystem::path> chooseFolder(const FolderPanel& panel) override {
    panels.push_back(panel);
    if (folderAnswers.empty()) return std::nullopt;
    auto answer = folderAnswers.front();
    folderAnswers.pop_front();
    return answer;
  }
  bool confirm(const Alert& alert) override {
    alerts.push_back(alert);
    if (alertAnswers.empty()) return false;
    const bool answer = alertAnswers.front();
    alertAnswers.pop_front();
    return answer;
  }
};

class TrayTest : public MenuBarViewModelTest {
 protected:
  TrayTest() {
    trayApplication();
    dependencies_.mainExecutor = &qtExecutor_;
    environment_.dialogs = &dialogs_;
    // Read at each call, so a test can change the state after the scene exists.
    environment_.serviceState = [this] { return serviceState_.load(); };
    environment_.now = [] { return now; };
    environment_.setupPaths = [this] { return paths(); };
    environment_.defaults = dependencies_.defaults;
    environment_.suggestedFolders = [this] { return suggestedFolders_; };
    environment_.quit = [this] { ++quits_; };
  }

  MenuBarScene& scene() {
    if (!scene_) scene_ = std::make_unique<MenuBarScene>(model(), environment_);
    return *scene_;
  }

  // Runs the event loop (the model's main executor) until `done` holds, for at most `patience`.
  bool spin(const std::function<bool()>& done, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with zero
    // patience.
    while (!done()) {
      if (clock.elapsed() > patience.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    settle();
    return true;
  }
  template <class Result>
  Result finish(std::future<Result> operation) {
    // Polls without blocking, since the operation may need this thread's event loop to complete.
    EXPECT_TRUE(spin([&] { return operation.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return operation.get();
  }

  void TearDown() override {
    scene_.reset();
    // The base class's members outlive qtExecutor_, so the model is dropped here while its
    // executor still exists.
    model_.reset();
    settle();
  }

  QtMenuBarExecutor qtExecutor_;
  AnsweredDialogs dialogs_;
  MenuBarScene::Environment environment_;
  std::vector<std::filesystem::path> suggestedFolders_;
  int quits_ = 0;
  std::unique_ptr<MenuBarScene> scene_;
};

}  // namespace kestrova::testing
