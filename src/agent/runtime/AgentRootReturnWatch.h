#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {

// Holds the served roots again as soon as a folder that went away is back, on a thread of its own.
// Until a root is held again every download and upload below it is refused, and the run loop that
// would hold it may be busy for a long while (a full scan, its journal, a watch walk): the return
// must not queue behind that work.
//
// lookFor() names a root whose folder went away, was found swapped or was refused; from start() on,
// the watch looks at each such root every `interval` and, once `isBack` finds it in a form that can
// be served again (the same folder or another: holding it again applies the usual checks), calls
// `holdAgain` on its thread, once for all the roots found back in that look, and forgets them. A
// root still in a refused form (a link where a folder was) is not back: the watch keeps looking.
// Roots never named are never looked at.
class AgentRootReturnWatch {
 public:
  using IsBack = std::function<bool(const std::string& root)>;

  // `isBack` unset: a root is back when the process's served roots (RootDirectories::shared())
  // open it along its path's shape.
  AgentRootReturnWatch(std::function<void()> holdAgain, std::chrono::milliseconds interval, IsBack isBack = {});
  ~AgentRootReturnWatch();  // stop()
  AgentRootReturnWatch(const AgentRootReturnWatch&) = delete;
  AgentRootReturnWatch& operator=(const AgentRootReturnWatch&) = delete;

  // Starts the thread; false when the system has none to give (the caller's own looks then hold
  // the roots again, later). Call at most once.
  bool start();
  // Ends the thread, after a holdAgain under way; lookFor keeps recording afterwards, unheeded.
  void stop();
  // From any thread; never waits for the watch's work.
  void lookFor(const std::string& root);
  // The roots named and not found back yet, in the order named.
  std::vector<std::string> awaited() const;

 private:
  void run(const std::stop_token& stop);

  const std::function<void()> holdAgain_;
  const std::chrono::milliseconds interval_;
  const IsBack isBack_;
  mutable std::mutex lock_;  // guards awaited_
  std::condition_variable_any named_;
  std::vector<std::string> awaited_;
  std::jthread thread_;  // last: joined before the fields it uses go away
};

}  // namespace kestrova
