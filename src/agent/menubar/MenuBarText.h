#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova {

// Every text the tray shows, one case each. The cases are numbered by declaration order (the tag,
// 0 to 111) and other code may name a text by its tag, so the order is fixed: add new texts at the
// end. The English wording is the only wording; typographic characters ("…", “ ”, "›") are part
// of it.
enum class MenuBarText : std::uint8_t {
  running,  // 0
  recoveringFromSleep,  // 1
  diskSpaceLow,  // 2
  stopped,  // 3
  needsAttention,  // 4
  checking,  // 5
  agentNotResponding,  // 6
  tokenFileMissing,  // 7
  tokenRejected,  // 8
  snapshotUnavailable,  // 9
  unexpectedResponse,  // 10
  noHeartbeatSince,  // 11
  writesPaused,  // 12
  reconnectingAfterWake,  // 13
  servingItems,  // 14
  agentVersion,  // 15
  sharedFolders,  // 16
  noSharedFolders,  // 17
  itemCount,  // 18
  notAccessible,  // 19
  notScannedYet,  // 20
  totalItems,  // 21
  addresses,  // 22
  localNetwork,  // 23
  publicIP,  // 24
  noLocalNetwork,  // 25
  check,  // 26
  unavailable,  // 27
  copied,  // 28
  lastRequest,  // 29
  addFolder,  // 30
  connectIPhoneMenu,  // 31
  showLogs,  // 32
  checkForUpdates,  // 33
  checkForUpdatesAutomatically,  // 34
  restartAgent,  // 35
  quit,  // 36
  refresh,  // 37
  openAtLogin,  // 38
  chooseFolderTitle,  // 39
  useThisFolder,  // 40
  chooseFolderMessage,  // 41
  addedFolder,  // 42
  addedFolderScanSoon,  // 43
  couldNotAddFolder,  // 44
  restartingAgent,  // 45
  couldNotRestartAgent,  // 46
  couldNotChangeLoginItem,  // 47
  allowInLoginItems,  // 48
  connectIPhoneTitle,  // 49
  scanThisCode,  // 50
  requestingPairingCode,  // 51
  noMacPairingKey,  // 52
  agentCannotPair,  // 53
  couldNotGetPairingCode,  // 54
  couldNotDrawQRCode,  // 55
  newCode,  // 56
  copyCodeText,  // 57
  waitingForIPhone,  // 58
  connectedDevice,  // 59
  codeNoLongerValid,  // 60
  tooManyFailedAttempts,  // 61
  oneScanPairingNotEnabled,  // 62
  connectedDevices,  // 63
  noIPhoneConnected,  // 64
  disconnect,  // 65
  disconnectDeviceQuestion,  // 66
  disconnectExplanation,  // 67
  disconnectedDevice,  // 68
  couldNotDisconnect,  // 69
  cancel,  // 70
  sharing,  // 71
  settings,  // 72
  connectToOpenFolders,  // 73
  general,  // 74
  folders,  // 75
  devices,  // 76
  advanced,  // 77
  sharingService,  // 78
  runningInBackground,  // 79
  allowInSystemSettings,  // 80
  notSetUpYet,  // 81
  backgroundSharingUnavailable,  // 82
  startSharing,  // 83
  openLoginItems,  // 84
  stopSharing,  // 85
  onlyTheseFoldersVisible,  // 86
  disconnectingRemovesAccess,  // 87
  version,  // 88
  stoppedSharingFolder,  // 89
  couldNotStartSharing,  // 90
  welcomeTitle,  // 91
  welcomeMessage,  // 92
  getStarted,  // 93
  chooseFoldersToShare,  // 94
  onlyPickedFoldersShared,  // 95
  otherFolder,  // 96
  continueButton,  // 97
  keepSharingInBackground,  // 98
  runsQuietlyInMenuBar,  // 99
  connectYourIPhone,  // 100
  getTheApp,  // 101
  scanWithCamera,  // 102
  scanInTheApp,  // 103
  openAppAndScan,  // 104
  done,  // 105
  later,  // 106
  diagnostics,  // 107
  awayFromHome,  // 108
  noRelay,  // 109
  throughRelay,  // 110
  relayNotConnected,  // 111
};

inline constexpr std::size_t menuBarTextCount = 112;

// A value for a placeholder: a string for "%@", a 64-bit integer for "%lld".
using MenuBarTextArgument = std::variant<std::string, std::int64_t>;

// The English text, placeholders untouched.
std::string_view rawValue(MenuBarText text);

// The text this build shows for `text`: the English text, except where it names the platform of
// the original build ("Mac", "macOS", the menu bar), which this desktop words for a computer and
// its tray. The English text stays the key: other code and the tests name texts by it.
std::string_view localized(MenuBarText text);

// The text to show, from localized(). Without arguments it comes back unchanged, placeholders included.
// Otherwise each "%@" and "%lld", left to right, takes the next argument: a string as it is, an
// integer in decimal whichever placeholder it meets. A placeholder left without an argument stays
// as written and surplus arguments are dropped; nothing in an argument is read as a placeholder.
std::string formatted(MenuBarText text, const std::vector<MenuBarTextArgument>& arguments = {});

// A text whose one "%@" is a count of items (tags 14, 18 and 21), filled with `count` as the
// locale writes it; a count of one takes the singular wording ("Serving 1 item.").
std::string counted(MenuBarText text, std::int64_t count);

}  // namespace kestrova
