/*
 * Holds the tray's wordings and turns a text's tag into the finished string. A lookup starts in
 * the English table, which the tag indexes; localized() puts this desktop's wording in front of
 * it, and counted() puts a singular in front of both when the count is one. formatted() and
 * counted() then hand the chosen wording to fillPlaceholders(), which inserts the arguments by
 * position. The tables are constants, so the calls share no changing state and may come in any
 * order.
 */
#include "agent/menubar/MenuBarText.h"

#include "agent/menubar/MenuBarAgentState.h"

namespace kestrova {

namespace {

// The position in this array is the enumerator's value, so a string inserted, removed or moved
// shifts the wording of the texts around it. A new text needs three changes together: the
// enumerator at the end, menuBarTextCount, and a string here. One string too many does not
// compile, but one too few does: the last entry is then an empty view and the tray shows nothing
// for it. The numbers in the trailing comments are not checked by the compiler.
constexpr std::array<std::string_view, menuBarTextCount> englishTexts = {
    "Running",  // 0 running
    "Recovering from Sleep",  // 1 recoveringFromSleep
    "Disk Space Low",  // 2 diskSpaceLow
    "Stopped",  // 3 stopped
    "Needs Attention",  // 4 needsAttention
    "Checking…",  // 5 checking
    "The agent is not responding.",  // 6 agentNotResponding
    "The access token file is missing.",  // 7 tokenFileMissing
    "The agent rejected the access token.",  // 8 tokenRejected
    "The folder snapshot is unavailable.",  // 9 snapshotUnavailable
    "The agent sent an unexpected response (%lld).",  // 10 unexpectedResponse
    "No heartbeat since %@.",  // 11 noHeartbeatSince
    "Writes are paused until space is freed (%@ free).",  // 12 writesPaused
    "Reconnecting after the Mac woke up.",  // 13 reconnectingAfterWake
    "Serving %@ items.",  // 14 servingItems
    "Agent %@",  // 15 agentVersion
    "Shared Folders",  // 16 sharedFolders
    "No shared folders yet.",  // 17 noSharedFolders
    "%@ items",  // 18 itemCount
    "Not accessible",  // 19 notAccessible
    "Not scanned yet",  // 20 notScannedYet
    "Total: %@ items",  // 21 totalItems
    "Addresses",  // 22 addresses
    "Local network",  // 23 localNetwork
    "Public IP",  // 24 publicIP
    "No local network connection.",  // 25 noLocalNetwork
    "Check",  // 26 check
    "Unavailable",  // 27 unavailable
    "Copied %@",  // 28 copied
    "Last request",  // 29 lastRequest
    "Add Folder…",  // 30 addFolder
    "Connect iPhone…",  // 31 connectIPhoneMenu
    "Show Logs",  // 32 showLogs
    "Check for Updates…",  // 33 checkForUpdates
    "Check for updates automatically",  // 34 checkForUpdatesAutomatically
    "Restart Agent",  // 35 restartAgent
    "Quit",  // 36 quit
    "Refresh",  // 37 refresh
    "Open at Login",  // 38 openAtLogin
    "Choose a Kestrova Folder",  // 39 chooseFolderTitle
    "Use This Folder",  // 40 useThisFolder
    "Choose the folder this Mac will serve to your iPhone Files app.",  // 41 chooseFolderMessage
    "Added “%@”.",  // 42 addedFolder
    "Added “%@”. The agent will scan it shortly.",  // 43 addedFolderScanSoon
    "Could not add the folder: %@",  // 44 couldNotAddFolder
    "Restarting the agent…",  // 45 restartingAgent
    "Could not restart the agent: %@",  // 46 couldNotRestartAgent
    "Could not change the login item: %@",  // 47 couldNotChangeLoginItem
    "Allow Kestrova in System Settings > General > Login Items.",  // 48 allowInLoginItems
    "Connect iPhone",  // 49 connectIPhoneTitle
    "Scan this code with the Kestrova app on your iPhone.",  // 50 scanThisCode
    "Requesting a pairing code…",  // 51 requestingPairingCode
    "The agent has no Mac pairing key yet.",  // 52 noMacPairingKey
    "This agent version cannot create pairing codes. Update the agent.",  // 53 agentCannotPair
    "Could not get a pairing code: %@",  // 54 couldNotGetPairingCode
    "Could not draw the QR code.",  // 55 couldNotDrawQRCode
    "New Code",  // 56 newCode
    "Copy Code Text",  // 57 copyCodeText
    "Waiting for the iPhone… The code works once and expires at %@.",  // 58 waitingForIPhone
    "Connected: %@",  // 59 connectedDevice
    "This code is no longer valid. Create a new code.",  // 60 codeNoLongerValid
    "Too many failed attempts. Create a new code.",  // 61 tooManyFailedAttempts
    "One-scan pairing is not enabled on this agent. Reinstall the agent with the current installer.",  // 62 oneScanPairingNotEnabled
    "Connected Devices",  // 63 connectedDevices
    "No iPhone connected yet.",  // 64 noIPhoneConnected
    "Disconnect",  // 65 disconnect
    "Disconnect “%@”?",  // 66 disconnectDeviceQuestion
    "The device can no longer reach this Mac until it is paired again.",  // 67 disconnectExplanation
    "Disconnected “%@”.",  // 68 disconnectedDevice
    "Could not disconnect the device: %@",  // 69 couldNotDisconnect
    "Cancel",  // 70 cancel
    "Sharing",  // 71 sharing
    "Settings…",  // 72 settings
    "Connect your iPhone to open these folders in its Files app.",  // 73 connectToOpenFolders
    "General",  // 74 general
    "Folders",  // 75 folders
    "Devices",  // 76 devices
    "Advanced",  // 77 advanced
    "Sharing service",  // 78 sharingService
    "Running in the background",  // 79 runningInBackground
    "Allow it in System Settings › General › Login Items.",  // 80 allowInSystemSettings
    "Not set up yet",  // 81 notSetUpYet
    "Background sharing is unavailable",  // 82 backgroundSharingUnavailable
    "Start Sharing",  // 83 startSharing
    "Open Login Items",  // 84 openLoginItems
    "Stop Sharing",  // 85 stopSharing
    "Only these folders are visible to your devices. Stopping sharing never deletes anything.",  // 86 onlyTheseFoldersVisible
    "Disconnecting removes a device's access right away.",  // 87 disconnectingRemovesAccess
    "Version",  // 88 version
    "Stopped sharing “%@”. Nothing on your Mac was deleted.",  // 89 stoppedSharingFolder
    "Couldn't start sharing: %@",  // 90 couldNotStartSharing
    "Your Mac, in your pocket",  // 91 welcomeTitle
    "Choose folders to share and open them in the iPhone Files app, at home or away. Nothing is uploaded to a cloud.",  // 92 welcomeMessage
    "Get Started",  // 93 getStarted
    "Choose folders to share",  // 94 chooseFoldersToShare
    "Only the folders you pick are shared. You can change them anytime in Settings.",  // 95 onlyPickedFoldersShared
    "Other Folder…",  // 96 otherFolder
    "Continue",  // 97 continueButton
    "Keep sharing in the background",  // 98 keepSharingInBackground
    "%@ runs quietly in the menu bar and starts when you log in, so your iPhone can reach this Mac whenever it's on. macOS will mention a new background item; that's expected.",  // 99 runsQuietlyInMenuBar
    "Connect your iPhone",  // 100 connectYourIPhone
    "1. Get the app",  // 101 getTheApp
    "Scan with the iPhone camera to open the App Store.",  // 102 scanWithCamera
    "2. Scan in the app",  // 103 scanInTheApp
    "Open %@ on the iPhone and tap Scan the Code.",  // 104 openAppAndScan
    "Done",  // 105 done
    "Later",  // 106 later
    "Diagnostics",  // 107 diagnostics
    "Away from home",  // 108 awayFromHome
    "No relay is set up: a phone reaches this computer only on the local network or at a public address.",  // 109 noRelay
    "Through the relay",  // 110 throughRelay
    "Through the relay, which is not connected right now",  // 111 relayNotConnected
};

// A row of the two override tables below, which replaces the whole wording of one text. Arguments
// are filled by position, so a replacement has to keep the placeholders of the English text in the
// same number and order: stoppedSharingFolder keeps its single "%@" for the folder's name. A text
// without a row keeps the wording it had.
struct DesktopWording {
  MenuBarText text;
  std::string_view wording;
};

// This desktop's wording of the texts that name the original platform. The texts about approving
// a login item are left alone: systemd never asks for that approval, so they never show here.
constexpr DesktopWording desktopWordings[] = {
    {MenuBarText::reconnectingAfterWake, "Reconnecting after the computer woke up."},
    {MenuBarText::chooseFolderMessage, "Choose the folder this computer will serve to your iPhone Files app."},
    {MenuBarText::noMacPairingKey, "The agent has no pairing key for this computer yet."},
    {MenuBarText::disconnectExplanation, "The device can no longer reach this computer until it is paired again."},
    {MenuBarText::stoppedSharingFolder, "Stopped sharing “%@”. Nothing on your computer was deleted."},
    {MenuBarText::welcomeTitle, "Your computer, in your pocket"},
    {MenuBarText::runsQuietlyInMenuBar,
     "%@ runs quietly in the tray and starts when you log in, so your iPhone can reach this computer whenever "
     "it's on."},
};

// The singular of the texts that count items.
constexpr DesktopWording singularWordings[] = {
    {MenuBarText::servingItems, "Serving %@ item."},
    {MenuBarText::itemCount, "%@ item"},
    {MenuBarText::totalItems, "Total: %@ item"},
};

// Declared ahead because formatted() and counted() call it before its definition; both unnamed
// namespace blocks in this file are the same namespace, so this names the function defined at the
// end.
std::string fillPlaceholders(std::string_view raw, const std::vector<MenuBarTextArgument>& arguments);

}  // namespace

// at() checks the index, so a number of 112 or more cast to MenuBarText throws std::out_of_range
// instead of reading past the table. The view points at a string literal and stays valid for the
// whole run.
std::string_view rawValue(MenuBarText text) { return englishTexts.at(static_cast<std::size_t>(text)); }

// Searches the few rows in turn and takes the first match, so a second row for the same text would
// have no effect.
std::string_view localized(MenuBarText text) {
  for (const auto& entry : desktopWordings) {
    if (entry.text == text) return entry.wording;
  }
  return rawValue(text);
}

// With an empty argument list the placeholders stay in the result, so a caller that forgets the
// argument shows "Agent %@" as it stands.
std::string formatted(MenuBarText text, const std::vector<MenuBarTextArgument>& arguments) {
  return fillPlaceholders(localized(text), arguments);
}

// Only a count of exactly 1 is singular; 0 takes the plural wording. For itemCount, 1 swaps "%@
// items" for "%@ item" and gives "1 item". A text with no singular row keeps its wording even for
// 1.
std::string counted(MenuBarText text, std::int64_t count) {
  std::string_view wording = localized(text);
  if (count == 1) {
    for (const auto& entry : singularWordings) {
      // This overrides what localized() chose, so a text that gets a row in both tables needs its
      // singular worded for this desktop as well.
      if (entry.text == text) wording = entry.wording;
    }
  }
  // The count goes in as already formatted text, not as an integer, which fillPlaceholders() would
  // write as plain digits without the locale's grouping.
  return fillPlaceholders(wording, {MenuBarFormat::count(count)});
}

namespace {

// Walks the wording once from left to right and builds a new string: a placeholder takes the next
// argument, and other bytes are copied. `position` counts in the wording and `next` in the
// arguments. For unexpectedResponse with 404, "(%lld)." becomes "(404)."
std::string fillPlaceholders(std::string_view raw, const std::vector<MenuBarTextArgument>& arguments) {
  if (arguments.empty()) return std::string(raw);
  std::string out;
  std::size_t next = 0;
  std::size_t position = 0;
  while (position < raw.size()) {
    const std::string_view rest = raw.substr(position);
    std::size_t placeholderLength = 0;
    if (rest.starts_with("%@")) placeholderLength = 2;
    if (rest.starts_with("%lld")) placeholderLength = 4;
    // Once the arguments are used up, later placeholders take this branch too and are copied as
    // written. It also keeps the index below within the list.
    if (placeholderLength == 0 || next >= arguments.size()) {
      // Copying single bytes leaves characters such as "…" and “ ” intact, because their UTF-8
      // bytes pass through in order and none of them equals "%".
      out += raw[position++];
      continue;
    }
    const auto& argument = arguments[next++];
    if (const auto* string = std::get_if<std::string>(&argument)) {
      out += *string;
    } else {
      // The argument's type decides how it is written, not the placeholder's: the integer 5 gives
      // "5" for "%@" as well.
      out += std::to_string(std::get<std::int64_t>(argument));
    }
    // Skips the placeholder in the wording, not the inserted text, which goes to `out` and is
    // never scanned. A folder named "%@" therefore appears under that name and uses up no further
    // argument.
    position += placeholderLength;
  }
  return out;
}

}  // namespace

}  // namespace kestrova
