/*
 * Builds the labels, symbols and dots the tray's windows are drawn from, and ties a window's
 * redraw to changes of the model. Text goes through label(), which applies the style and hands a
 * colour to setColor(); shortened() builds on it. The labels are returned without a parent, so the
 * caller has to place them in a layout or own them. follow() schedules redraws, and clear()
 * empties a layout so that it can be filled again.
 */
#include "agent/menubar/tray/MenuBarWidgets.h"

#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <memory>

#include "agent/menubar/MenuBarViewModel.h"

namespace kestrova::tray {

// The size is passed along because a string_view need not end in a null byte.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString qt(MenuBarText text) { return qt(localized(text)); }

void setColor(QWidget& widget, MenuBarColor color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, MenuBarIcons::color(color));
  // Buttons paint their text with this role and labels with WindowText, so setting both lets one
  // function serve either.
  palette.setColor(QPalette::ButtonText, MenuBarIcons::color(color));
  widget.setPalette(palette);
  widget.setProperty("color", static_cast<int>(color));
}

QLabel* label(const QString& text, TextStyle style, std::optional<MenuBarColor> color, bool wraps) {
  auto* result = new QLabel(text);
  QFont font = result->font();
  // pointSizeF() is -1 for a font sized in pixels; with the base of 10 used then, a title comes
  // out at 15 points.
  const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
  switch (style) {
    case TextStyle::body:
      break;
    case TextStyle::caption:
      font.setPointSizeF(base * 0.85);
      break;
    case TextStyle::callout:
      font.setPointSizeF(base * 0.95);
      break;
    case TextStyle::headline:
      font.setBold(true);
      break;
    case TextStyle::title:
      font.setPointSizeF(base * 1.5);
      font.setBold(true);
      break;
    case TextStyle::largeTitle:
      font.setPointSizeF(base * 2.2);
      font.setBold(true);
      break;
  }
  result->setFont(font);
  if (color) setColor(*result, *color);
  result->setWordWrap(wraps);
  // Without this, Qt guesses the format, and a text holding something like "<b>" would be drawn as
  // markup.
  result->setTextFormat(Qt::PlainText);
  return result;
}

QLabel* shortened(const QString& text, TextStyle style, int maxWidth, std::optional<MenuBarColor> color) {
  QLabel* result = label(text, style, color);
  // Measured with the font label() has just set, so the style must be applied first. A zero or
  // negative width counts as 1.
  const QString elided = result->fontMetrics().elidedText(text, Qt::ElideMiddle, std::max(maxWidth, 1));
  if (elided != text) {
    result->setText(elided);
    result->setToolTip(text);
  }
  result->setMaximumWidth(std::max(maxWidth, 1));
  result->setProperty("fullText", text);
  return result;
}

QLabel* symbol(std::string_view name, MenuBarColor color, int size) {
  auto* result = new QLabel;
  result->setPixmap(MenuBarIcons::icon(name, color).pixmap(size, size));
  result->setFixedWidth(size);
  result->setProperty("symbol", qt(name));
  result->setProperty("color", static_cast<int>(color));
  return result;
}

QPixmap dotPixmap(MenuBarColor color, int diameter) {
  QPixmap pixmap(diameter, diameter);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(MenuBarIcons::color(color));
  painter.drawEllipse(QRectF(0, 0, diameter, diameter));
  painter.end();
  return pixmap;
}

QLabel* dot(MenuBarColor color, int diameter) {
  auto* result = new QLabel;
  result->setPixmap(dotPixmap(color, diameter));
  result->setFixedSize(diameter, diameter);
  result->setProperty("color", static_cast<int>(color));
  return result;
}

void clear(QLayout& layout) {
  // A layout does not own its widgets: deleting the item alone would leave them in the window.
  while (QLayoutItem* item = layout.takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Later, not now: a redraw may run inside a modal loop that a button of this very layout
      // opened, and that button's handler is still on the stack. Out of the tree at once, though.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // For a nested layout the item is the layout itself, so it is emptied first and then freed by
    // the delete below.
    if (QLayout* inner = item->layout()) clear(*inner);
    delete item;
  }
}

void follow(MenuBarViewModel& model, QWidget& view, std::function<void()> redraw) {
  QPointer<QWidget> target(&view);
  // Shared by the observer and the timer. Of three changes in a burst, the first sets it and
  // queues a redraw, and the other two return early.
  auto pending = std::make_shared<bool>(false);
  model.observe([target, pending, redraw = std::move(redraw)] {
    if (*pending || !target) return;
    *pending = true;
    // With the view as context, Qt drops the call if the view dies first. The flag is cleared
    // before redraw(), so a change made during the redraw queues another one.
    QTimer::singleShot(0, target.data(), [pending, redraw] {
      *pending = false;
      redraw();
    });
  });
}

}  // namespace kestrova::tray
