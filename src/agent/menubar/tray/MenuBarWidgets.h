#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/menubar/MenuBarText.h"
#include "agent/menubar/tray/MenuBarIcons.h"

class QLabel;
class QLayout;
class QObject;
class QPixmap;
class QPushButton;
class QString;
class QWidget;

namespace kestrova {

class MenuBarViewModel;

// Small building blocks the windows share, so that every window draws a text style, a symbol or a
// colour the same way.
namespace tray {

enum class TextStyle { body, caption, callout, headline, title, largeTitle };

QString qt(std::string_view text);
QString qt(MenuBarText text);

// A label in a text style, optionally coloured, optionally wrapping onto as many lines as needed.
QLabel* label(const QString& text, TextStyle style, std::optional<MenuBarColor> color = std::nullopt,
              bool wraps = false);
// A one-line label that never asks for more than `maxWidth` pixels: a longer text is shortened in
// the middle ("Holiday Ph…2024") and shows whole as its tool tip.
QLabel* shortened(const QString& text, TextStyle style, int maxWidth, std::optional<MenuBarColor> color = std::nullopt);
// A symbol drawn `size` pixels square. The label's "symbol" property names the symbol, and its
// "color" property the colour (MenuBarColor as an int), so that tests can read what is shown.
QLabel* symbol(std::string_view name, MenuBarColor color, int size = 18);
QPixmap dotPixmap(MenuBarColor color, int diameter = 7);
// A filled dot of the colour, with the same "color" property.
QLabel* dot(MenuBarColor color, int diameter = 7);
void setColor(QWidget& widget, MenuBarColor color);
// Empties the layout; the widgets it held leave the window at once and are deleted from the event loop.
void clear(QLayout& layout);

// Calls `redraw` once after each burst of changes of the model, from the event loop, for as long as
// `view` exists. The model is told before a change, so the redraw must not run at once.
void follow(MenuBarViewModel& model, QWidget& view, std::function<void()> redraw);

}  // namespace tray
}  // namespace kestrova
