// Shared folders, paired devices, the public address and pairing a new phone.

#include <algorithm>

#include "agent/common/SelectedRoots.h"
#include "agent/menubar/MenuBarDesktopText.h"
#include "agent/menubar/MenuBarText.h"
#include "agent/menubar/MenuBarViewModel.h"

namespace kestrova {

namespace {

// The last component of a folder path ("/a/b/" names "b"); the whole path when there is none.
std::string folderName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // filename() is empty for a path that ends in a slash, so the slashes had to go first. The root
  // "/" keeps its one character, has no filename, and comes back as "/".
  const std::string name = std::filesystem::path(trimmed).filename().string();
  return name.empty() ? trimmed : name;
}

// The name of the phone that paired: its own, else its identifier, else the generic one.
std::string pairedDeviceName(const AgentPairingInviteStatus& status) {
  if (status.deviceName) return *status.deviceName;
  if (status.deviceID) return *status.deviceID;
  return "iPhone";
}

}  // namespace

// Returns rows built from the roots file only when the failure means no agent answered. An empty
// result means there is nothing to replace: the outcome holds no error, an agent did answer, or
// the roots file could not be read.
std::optional<std::vector<MenuBarRootRow>> MenuBarViewModel::rowsNotServed(const MenuBarStatusOutcome& outcome) const {
  const auto* failure = std::get_if<MenuBarAgentError>(&outcome);
  if (failure == nullptr) return std::nullopt;
  // An agent that answered, whatever it said, may still serve: its rows stay as they were. An
  // answer that knows neither status route (notSupported, after both were asked) is no agent's.
  using Case = MenuBarAgentError::Case;
  constexpr Case answered[] = {Case::unauthorized,       Case::httpStatus,                              Case::busy,
                               Case::pairingUnavailable, Case::invalidResponse, Case::pairingKeyUnavailable};
  if (std::find(std::begin(answered), std::end(answered), failure->errorCase()) != std::end(answered)) return std::nullopt;
  try {
    return MenuBarRootRows::notServed(MenuBarRootsFile::folders(dependencies_.configuration.rootsFile));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Edits the roots file on a worker, shows the row at once, then asks the agent to scan and reports
// how that went. The worker touches the model's fields only inside onMain.
std::future<void> MenuBarViewModel::addFolder(const std::filesystem::path& folder,
                                              std::optional<MenuBarRootsFile::BookmarkMaker> makeBookmark,
                                              std::chrono::nanoseconds retryDelay, int attempts) {
  // Set before the work is launched, so the flag already holds when this call returns. Each return
  // in the work below clears it again, and a new early return must do the same.
  change(isAddingFolder_, true);
  return launch([this, folder, makeBookmark = std::move(makeBookmark), retryDelay, attempts] {
    std::optional<SelectedRootEntry> entry;
    std::optional<std::string> sharedBy;
    std::string failure;
    try {
      // Held over both the reading and the adding, so that no other edit made under this mutex
      // slips in between the check and the write. It is released before any onMain step, so the
      // main thread is not waited for while it is held.
      std::lock_guard edit(rootsEditMutex_);
      // A folder shared already, itself or through one that holds it, would be served (and
      // counted) twice.
      sharedBy = MenuBarRootsFile::sharedBy(folder, MenuBarRootsFile::folders(dependencies_.configuration.rootsFile));
      if (!sharedBy) {
        entry = MenuBarRootsFile::add(folder, dependencies_.configuration.rootsFile,
                                      makeBookmark ? *makeBookmark : MenuBarRootsFile::folderBookmark);
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // Tested before the entry, because an already shared folder leaves the entry empty too and
    // would otherwise be reported as a failure.
    if (sharedBy) {
      const std::string name = folderName(standardizedFolderPath(folder.string()));
      // With "/a/b" shared, adding "/a/b" gives the already-shared notice. With only "/a" shared,
      // it gives the inside-shared notice, naming "b" and then "a".
      const bool itself = standardizedFolderPath(*sharedBy) == standardizedFolderPath(folder.string());
      onMain([&] {
        change(notice_, MenuBarNotice{itself ? formatted(MenuBarDesktopText::folderAlreadyShared, name)
                                             : formatted(MenuBarDesktopText::folderInsideShared, name, folderName(*sharedBy)),
                                      false});
        change(isAddingFolder_, false);
      });
      return;
    }
    if (!entry) {
      onMain([&] {
        change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotAddFolder, {failure}), true});
        change(isAddingFolder_, false);
      });
      return;
    }

    const std::string name = folderName(entry->path);
    const std::string key = standardizedFolderPath(entry->path);
    onMain([&] {
      // The row shows now; the agent lists the folder only once it has read the roots file again.
      std::erase(stoppedRoots_, key);
      const auto shown = [&](const MenuBarRootRow& row) { return standardizedFolderPath(row.path) == key; };
      // A folder that is listed already gets no second row and no pending entry; only the notice
      // changes.
      if (std::none_of(roots_.begin(), roots_.end(), shown)) {
        MenuBarRootRow row{entry->path, name, std::nullopt, true, std::nullopt, true};
        // An older pending row for the same folder goes first, so adding it again leaves one
        // pending row for it, not two.
        std::erase_if(pendingRoots_, shown);
        pendingRoots_.push_back(row);
        // The new list is built as a copy and handed to change() whole, rather than edited in
        // place in roots_.
        std::vector<MenuBarRootRow> rows = roots_;
        rows.push_back(row);
        change(roots_, std::move(rows));
      }
      change(notice_, MenuBarNotice{formatted(MenuBarDesktopText::addingFolder, name), false});
    });

    // No agent runs to scan it (the last poll found none): it is shared once sharing runs again.
    const bool noAgent = onMain([&] {
      return std::holds_alternative<MenuBarAgentState::Stopped>(state_.value) ||
             std::holds_alternative<MenuBarAgentState::NotSetUp>(state_.value);
    });
    // Without an agent the rescan and the watch below have nobody to ask, so the work ends here
    // after one refresh.
    if (noAgent) {
      onMain([&] { change(notice_, MenuBarNotice{formatted(MenuBarDesktopText::addedWhileStopped, name), false}); });
      refreshNow();
      onMain([&] { change(isAddingFolder_, false); });
      return;
    }

    bool scanned = false;
    // Zero or negative attempts still make one request. With 3 attempts and an agent that stays
    // busy there are three requests and two pauses, since the last attempt breaks out before
    // pausing.
    const int tries = std::max(attempts, 1);
    for (int attempt = 1; attempt <= tries; ++attempt) {
      try {
        dependencies_.api->refreshSnapshot();
        scanned = true;
        break;
      } catch (const MenuBarAgentError& error) {
        // Only a busy agent is worth asking again; any other error ends the loop with scanned
        // still false, which leads on to followScan.
        if (error.errorCase() != MenuBarAgentError::Case::busy || attempt == tries) break;
      } catch (const std::exception&) {
        break;
      }
      pause(retryDelay);
    }
    // An agent whose folder index is attached retires the rescan request (426) and scans the
    // folder once it reads the roots file again: its overview tells when that is done.
    if (!scanned) scanned = followScan(key);
    // Both outcomes count as success, because the folder is in the roots file by now; the text
    // only tells whether the scan was seen to finish.
    const MenuBarText outcome = scanned ? MenuBarText::addedFolder : MenuBarText::addedFolderScanSoon;
    onMain([&] { change(notice_, MenuBarNotice{formatted(outcome, {name}), false}); });
    refreshNow();
    onMain([&] { change(isAddingFolder_, false); });
  });
}

// Polls the agent's overview until it lists this folder with an item count. The key must already
// be standardized, as it is compared with standardized root paths. False means the scan was not
// seen to finish, not that it failed.
bool MenuBarViewModel::followScan(const std::string& folderKey) {
  // Counted in checks rather than read off a clock, so that the pauses alone set the pace.
  const std::int64_t checks = scanWatchLimit / scanWatchInterval;
  // The bound is inclusive, so there is one more request than pauses: a limit of 10 s and an
  // interval of 2 s would give 5 checks, hence six requests and five pauses. The last request
  // comes after the full limit has been paused through.
  for (std::int64_t check = 0; check <= checks && !closing_.stop_requested(); ++check) {
    try {
      const AgentLocalOverviewPayload overview = dependencies_.api->overview();
      for (const auto& root : overview.roots) {
        if (standardizedFolderPath(root.path) == folderKey && root.itemCount) return true;
      }
    } catch (const MenuBarAgentError& error) {
      // Only a busy agent may still tell; one without the overview or one gone never will.
      if (error.errorCase() != MenuBarAgentError::Case::busy) return false;
    } catch (const std::exception&) {
      return false;
    }
    // No pause follows the last check, since nothing would be asked after it.
    if (check < checks) pause(scanWatchInterval);
  }
  return false;
}

// Takes the folder out of the roots file first and touches the rows only if that worked, so a
// failed edit leaves the folder on show.
std::future<void> MenuBarViewModel::removeFolder(const MenuBarRootRow& row) {
  return launch([this, row] {
    std::optional<std::string> failure;
    try {
      // The same mutex as in addFolder, so an add and a removal cannot overwrite each other's edit
      // of the file.
      std::lock_guard edit(rootsEditMutex_);
      MenuBarRootsFile::remove(row.path, dependencies_.configuration.rootsFile);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      onMain([&] {
        change(notice_, MenuBarNotice{"Could not stop sharing “" + row.displayName + "”: " + *failure, true});
      });
      refreshNow();
      return;
    }
    onMain([&] {
      const std::string key = standardizedFolderPath(row.path);
      // The mirror of addFolder: the folder leaves the pending rows and its key joins the stopped
      // ones, once, however often it is removed. Adding it again erases the key.
      std::erase_if(pendingRoots_, [&](const MenuBarRootRow& pending) { return standardizedFolderPath(pending.path) == key; });
      if (std::find(stoppedRoots_.begin(), stoppedRoots_.end(), key) == stoppedRoots_.end()) stoppedRoots_.push_back(key);
      std::vector<MenuBarRootRow> rows = roots_;
      std::erase_if(rows, [&](const MenuBarRootRow& shown) { return standardizedFolderPath(shown.path) == key; });
      change(roots_, std::move(rows));
    });
    // A failed rescan request is ignored: the roots file no longer names the folder, and the
    // notice below is shown either way.
    try {
      dependencies_.api->refreshSnapshot();
    } catch (const std::exception&) {
    }
    onMain([&] { change(notice_, MenuBarNotice{formatted(MenuBarText::stoppedSharingFolder, {row.displayName}), false}); });
    refreshNow();
  });
}

std::future<void> MenuBarViewModel::revokeDevice(const AgentPairedDevicePayload& device) {
  return launch([this, device] {
    std::optional<std::string> failure;
    try {
      dependencies_.api->revoke(device.deviceID);
    } catch (const MenuBarAgentError& error) {
      failure = describedForUser(error);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    onMain([&] {
      if (failure) {
        change(notice_, MenuBarNotice{formatted(MenuBarText::couldNotDisconnect, {*failure}), true});
      } else {
        change(notice_, MenuBarNotice{formatted(MenuBarText::disconnectedDevice, {device.displayName}), false});
      }
    });
    // Runs after a failure as well, so the device list is asked for again whatever became of the
    // request.
    refreshDevicesNow();
  });
}

std::future<void> MenuBarViewModel::checkPublicIPv4() {
  return launch([this] {
    std::optional<std::string> address;
    try {
      address = dependencies_.system->fetchPublicIPv4();
    } catch (const std::exception&) {
    }
    // The address, the failure flag and the rebuilt addresses change in one main-thread step. A
    // failed lookup also clears an address found earlier, and rebuildAddresses comes last so that
    // it runs with the new value in place.
    onMain([&] {
      change(publicIPv4_, address);
      change(publicIPv4Failed_, !address.has_value());
      rebuildAddresses();
    });
  });
}

void MenuBarViewModel::cancelPairingPolling() {
  // Stop must be requested before the reset. The worker and the follow-up hold copies that share
  // this stop state, and dropping the member alone would leave them running.
  if (pairingRequest_) pairingRequest_->request_stop();
  pairingRequest_.reset();
}

// Asks for an invitation first and falls back to the older pairing text only if the agent does not
// support invitations. A new call cancels the one before it, so one request at a time owns the
// pairing state.
std::future<void> MenuBarViewModel::requestPairingPayload(std::chrono::nanoseconds pollInterval) {
  cancelPairingPolling();
  std::stop_source request;
  // A copy of a stop_source shares its state, so a stop requested through the member reaches the
  // copy captured below, even after the member is reset or replaced.
  pairingRequest_ = request;
  change(pairing_, MenuBarPairingState{MenuBarPairingState::Loading{}});
  // Read here rather than in the work, because publicIPv4_ is changed on the main thread. The list
  // holds one address or none.
  const std::vector<std::string> publicHosts = publicIPv4_ ? std::vector<std::string>{*publicIPv4_} : std::vector<std::string>{};
  return launch([this, pollInterval, request, publicHosts] {
    // A request cancelled meanwhile (a newer request, a closed window) leaves pairing to its successor.
    const auto stillWanted = [&] { return !request.stop_requested(); };

    std::optional<MenuBarAgentError> inviteFailure;
    try {
      const AgentPairingIssuedInvitation invitation = dependencies_.api->pairingInvite(publicHosts);
      onMain([&] {
        // Asked inside the main-thread step and not before it, so a cancellation that arrives
        // while the step waits its turn still counts.
        if (!stillWanted()) return;
        change(pairing_, MenuBarPairingState{MenuBarPairingState::Invite{invitation.payload, invitation.inviteID,
                                                                         invitation.expiresAt}});
      });
      // The following runs as work of its own: the request is over once the invitation shows.
      workers_->submit([this, inviteID = invitation.inviteID, pollInterval, stop = request.get_token()] {
        // Submitted work must not throw, so Closing is caught here and simply ends the follow-up.
        try {
          followInvite(inviteID, pollInterval, stop);
        } catch (const Closing&) {
        }
      });
      return;
    } catch (const MenuBarAgentError& error) {
      inviteFailure = error;
    }

    using Case = MenuBarAgentError::Case;
    // Any other failure is final and is shown; only notSupported goes on to the older route below.
    if (inviteFailure->errorCase() != Case::notSupported) {
      onMain([&] {
        if (!stillWanted()) return;
        if (inviteFailure->errorCase() == Case::pairingUnavailable) {
          setPairingFailed(formatted(MenuBarText::oneScanPairingNotEnabled));
        } else if (inviteFailure->errorCase() == Case::unreachable) {
          setPairingFailed(formatted(MenuBarText::agentNotResponding));
        } else if (inviteFailure->errorCase() == Case::notSetUp) {
          setPairingFailed(std::string(rawValue(MenuBarDesktopText::setUpFirst)));
        } else {
          setPairingFailed(formatted(MenuBarText::couldNotGetPairingCode, {describedForUser(*inviteFailure)}));
        }
      });
      return;
    }

    // An agent from before invitations: its older pairing text, which reports no progress.
    try {
      const std::string payload = dependencies_.api->pairingPayload();
      onMain([&] {
        if (stillWanted()) change(pairing_, MenuBarPairingState{MenuBarPairingState::Ready{payload}});
      });
    } catch (const MenuBarAgentError& error) {
      onMain([&] {
        if (!stillWanted()) return;
        switch (error.errorCase()) {
          case Case::unreachable: setPairingFailed(formatted(MenuBarText::agentNotResponding)); break;
          case Case::notSupported: setPairingFailed(formatted(MenuBarText::agentCannotPair)); break;
          case Case::pairingKeyUnavailable: setPairingFailed(formatted(MenuBarText::noMacPairingKey)); break;
          case Case::notSetUp: setPairingFailed(std::string(rawValue(MenuBarDesktopText::setUpFirst))); break;
          default: setPairingFailed(formatted(MenuBarText::couldNotGetPairingCode, {describedForUser(error)}));
        }
      });
    }
  });
}

void MenuBarViewModel::followInvite(std::string inviteID, std::chrono::nanoseconds interval, std::stop_token stop) {
  for (;;) {
    // Sleeps before the first question too, as the invitation has only just been shown. The sleep
    // is given the stop token, so both stop conditions are checked right after it.
    dependencies_.sleeper->sleep(interval, stop);
    if (stop.stop_requested() || closing_.stop_requested()) return;
    std::optional<AgentPairingInviteStatus> answer;
    try {
      answer = dependencies_.api->pairingInviteStatus(inviteID);
    } catch (const std::exception&) {
      // Goes back to the sleep at the top, so failed requests are repeated at the same pace as
      // answered ones.
      continue;  // a failed status request changes nothing on screen
    }
    // Checked again because the request may have been cancelled while the agent was answering;
    // that answer is then dropped unapplied.
    if (stop.stop_requested() || !applyInviteStatusNow(*answer)) return;
  }
}

std::future<bool> MenuBarViewModel::apply(const AgentPairingInviteStatus& inviteStatus) {
  // Shared, because the launched work can outlive this call and still has to fulfil the promise.
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> future = result->get_future();
  launch([this, inviteStatus, result] {
    bool goOn = false;
    try {
      // Closing is caught so that set_value below is still reached and the caller's future yields
      // false.
      goOn = applyInviteStatusNow(inviteStatus);
    } catch (const Closing&) {
    }
    result->set_value(goOn);
  });
  return future;
}

// Applies one answer and returns true only while the invitation is still pending, which is what
// keeps followInvite polling.
bool MenuBarViewModel::applyInviteStatusNow(const AgentPairingInviteStatus& inviteStatus) {
  enum class Next { stop, goOn, refreshDevices };
  const Next next = onMain([&] {
    const auto* shown = std::get_if<MenuBarPairingState::Invite>(&pairing_.value);
    // An answer about an invitation no longer on screen changes nothing: with "b" shown, a late
    // answer for "a" just ends its polling.
    if (!shown || shown->inviteID != inviteStatus.inviteID) return Next::stop;
    using State = AgentPairingInviteStatus::State;
    switch (inviteStatus.state) {
      case State::pending: return Next::goOn;
      case State::paired:
        change(pairing_, MenuBarPairingState{MenuBarPairingState::Paired{pairedDeviceName(inviteStatus)}});
        return Next::refreshDevices;
      case State::locked:
        setPairingFailed(formatted(MenuBarText::tooManyFailedAttempts));
        return Next::stop;
      case State::expired:
      case State::superseded:
      // An unknown state is treated like an expired or superseded code, so polling ends instead of
      // going on without an outcome.
      case State::unknown: break;
    }
    setPairingFailed(formatted(MenuBarText::codeNoLongerValid));
    return Next::stop;
  });
  // Done after the main-thread step has returned, on the worker. Paired still returns false,
  // because there is nothing left to poll for.
  if (next == Next::refreshDevices) refreshDevicesNow();
  return next == Next::goOn;
}

}  // namespace kestrova
