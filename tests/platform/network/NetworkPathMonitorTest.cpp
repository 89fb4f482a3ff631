/*
 * Runs the monitor against real kernel changes inside a fresh network namespace, leaving the
 * host's interfaces alone. The monitor's callback stores each path in a log, and the test thread
 * alternates between an ip command and a wait until the newest path shows its effect. Setup that
 * the machine doesn't permit ends in a skip, decided after the thread has been joined.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/network/NetworkPathMonitor.h"
#include "support/IpCommand.h"

namespace kestrova {
namespace network_path_monitor_test {

using testing::runIp;

using namespace std::chrono_literals;

class PathLog {
 public:
  void add(const NetworkPath& path) {
    std::lock_guard guard(lock_);
    paths_.push_back(path);
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool(const NetworkPath&)>& wanted) {
    std::unique_lock guard(lock_);
    // Only the newest path is tested, so the wanted state must be one that lasts, not one passed
    // through. The check also runs before sleeping, so a path that arrived before the call counts.
    // After ten seconds the result is whatever the check then gives.
    return changed_.wait_for(guard, 10s, [&] { return !paths_.empty() && wanted(paths_.back()); });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<NetworkPath> paths_;
};

bool lists(const NetworkPath& path, const std::string& name) {
  return std::any_of(path.interfaces.begin(), path.interfaces.end(),
                     [&](const NetworkPathInterface& interface) { return interface.name == name; });
}

TEST(NetworkPathMonitor, SeesAnInterfaceComeAndGoInANamespaceOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  // Carries the reason out of the thread, since a skip or a failed ASSERT inside the lambda leaves
  // only the lambda. It is read after the join, so it needs no lock.
  std::string skipReason;
  // A namespace belongs to the thread that unshared it; the monitor and `ip` inherit it from there.
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipReason = std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
      return;
    }
    // Declared before the monitor, so it is destroyed after it and the callback's reference stays
    // valid.
    PathLog log;
    NetworkPathMonitor monitor([&](const NetworkPath& path) { log.add(path); });
    monitor.start();
    ASSERT_TRUE(log.waitFor([](const NetworkPath& path) {
      return path.status == NetworkPathStatus::unsatisfied && path.interfaces.empty();
    }));

    // A dummy interface where the kernel has the driver, else a pair of virtual Ethernet ends.
    if (runIp({"link", "add", "kv0", "type", "dummy"}) != 0 &&
        runIp({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) != 0) {
      skipReason = "the ip tool cannot make a dummy or veth interface here";
      return;
    }
    // A veth end has carrier only while its peer is up too, so kv1 must be raised for kv0 to
    // become usable.
    runIp({"link", "set", "kv1", "up"});  // fails harmlessly for a dummy
    ASSERT_EQ(runIp({"link", "set", "kv0", "up"}), 0);
    ASSERT_EQ(runIp({"address", "add", "192.0.2.1/24", "dev", "kv0"}), 0);  // documentation range; no traffic
    EXPECT_TRUE(log.waitFor([](const NetworkPath& path) {
      return lists(path, "kv0") && path.supportsIPv4 && path.status == NetworkPathStatus::satisfied;
    }));

    // Deleting one veth end removes its peer as well, so this one command undoes either setup.
    ASSERT_EQ(runIp({"link", "delete", "kv0"}), 0);
    EXPECT_TRUE(log.waitFor([](const NetworkPath& path) {
      return !lists(path, "kv0") && !path.supportsIPv4 && path.status == NetworkPathStatus::unsatisfied;
    }));
  });
  isolated.join();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
}

}  // namespace network_path_monitor_test
}  // namespace kestrova
