#pragma once

namespace kestrova {

// The tray's login item as the user sees it. On this platform the item is an XDG autostart entry:
// present is enabled, absent disabled, an autostart folder that cannot be written unavailable;
// nothing here ever needs the user's approval, so requiresApproval is never reported.
enum class MenuBarLoginItemStatus { enabled, disabled, requiresApproval, unavailable };

}  // namespace kestrova
