#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "phone/connectivity/NetworkPathSnapshot.h"
#include "phone/lan/DirectLanAppGroupRouteExecutor.h"
#include "phone/lan/DirectRouteBackgroundQueue.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keystore/KeyStore.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Keeps the Macs' address lists fresh across network changes: after each report of a usable
// network path it waits a moment for the network to settle, then refreshes the address list of
// every configured origin of the app group in turn (the legacy origin first), each with a 60 s
// minimum interval, through the origin's shared refresher. Nothing it does reaches anyone: origins
// that are not configured are skipped and outcomes are dropped.
class DirectLanPathChangeRefresh {
 public:
  static constexpr std::chrono::seconds settleDelay{2};

  using ExecutorFactory = std::function<DirectLanAppGroupRouteExecutor(DirectLanAppGroupConfigReader)>;

  struct Options {
    std::string appGroupIdentifier;                           // default: the app group of the pairing keys
    UserDefaultsFolders folders = UserDefaultsFolders::fromEnvironment();
    std::shared_ptr<KeyStore> keyStore;                       // default: the app group's key store
    std::shared_ptr<DirectRouteBackgroundQueue> background;   // default: the process's queue
    const Clock* clock = nullptr;                             // default: the system clock
    ExecutorFactory makeExecutor;                             // default: an executor with every default
  };

  DirectLanPathChangeRefresh();
  explicit DirectLanPathChangeRefresh(Options options);

  // The path-change handler: for a satisfied snapshot, posts one refreshConfiguredOrigins() on the
  // background queue; nothing otherwise. Returns at once.
  void pathChanged(const NetworkPathSnapshot& snapshot) const;

  // Waits settleDelay on the clock, then refreshes each configured origin's list, one after another.
  // Without the app group's defaults only the legacy origin is visited.
  void refreshConfiguredOrigins() const;

  // Registers one refresh with default options as a handler of OriginRouteManager::shared(); the
  // first call in the process does, later ones do nothing. The handler stays for the process's life.
  static void installOnce();

 private:
  Options options_;
};

}  // namespace kestrova
