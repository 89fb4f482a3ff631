#pragma once

#include <string_view>

#include "agent/menubar/MenuBarAgentState.h"

class QColor;
class QIcon;

namespace kestrova {

// The named colours of the windows. Accent and secondary follow the application palette; the
// others are fixed hues that read on light and dark themes.
enum class MenuBarColor { accent, secondary, green, orange, red, blue };

// The tray's symbols by name (the names the windows use throughout) and the desktop icons that
// stand for them. One table holds the mapping to freedesktop icon names ("folder", "phone",
// "computer-tablet", "preferences-system", ...); a symbol without a theme icon, or whose theme
// icon is missing on this desktop, is drawn in its colour as a small picture of what it names (a
// folder, a phone, a drive), at every size from 16 pixels up.
struct MenuBarIcons {
  // The freedesktop icon name for `symbol`; empty when the table has none (the icon is drawn).
  static std::string_view themeName(std::string_view symbol);
  static QIcon icon(std::string_view symbol, MenuBarColor color);
  static QColor color(MenuBarColor color);
  // The windows' icon: a computer beside a phone.
  static QIcon applicationIcon();
  // The tray's icon for a state: the computer and phone in green while running, else a drive
  // whose badge tells the state (an orange triangle with "!", an orange disc with "?", a blue
  // clock, a red cross, and a white disc with three dots while checking or "+" before setup). The
  // drive fills the square; readable at 16 to 24 pixels on light and dark panels.
  static QIcon trayIcon(const MenuBarAgentState& state);

  // The tray icon's symbol and the state dot's colour for each state.
  static std::string_view stateSymbol(const MenuBarAgentState& state);
  static MenuBarColor stateColor(const MenuBarAgentState& state);
};

}  // namespace kestrova
