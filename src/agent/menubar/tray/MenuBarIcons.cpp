#include "agent/menubar/tray/MenuBarIcons.h"

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

namespace kestrova {

namespace {

struct SymbolEntry {
  std::string_view symbol;
  std::string_view themeName;  // empty: drawn
  std::string_view glyph;      // drawn on the disc when the theme cannot show the symbol
};

constexpr SymbolEntry symbolTable[] = {
    {"laptopcomputer.and.iphone", "computer", ""},
    {"externaldrive.badge.exclamationmark", "dialog-warning", "!"},
    {"externaldrive.badge.questionmark", "dialog-question", "?"},
    {"externaldrive", "drive-harddisk", ""},
    {"externaldrive.badge.timemachine", "appointment-soon", "\u21BB"},
    {"externaldrive.badge.xmark", "process-stop", "\u00D7"},
    {"gearshape", "preferences-system", "\u2699"},
    {"qrcode", "", "\u25A6"},
    {"iphone", "phone", ""},
    {"ipad", "computer-tablet", ""},
    {"folder", "folder", ""},
    {"folder.fill", "folder", ""},
    {"folder.badge.questionmark", "", "?"},
    {"plus", "list-add", "+"},
    {"checkmark.circle.fill", "emblem-default", "\u2713"},
    {"checkmark.seal.fill", "emblem-default", "\u2713"},
    {"exclamationmark.circle.fill", "dialog-warning", "!"},
    {"exclamationmark.triangle", "dialog-warning", "!"},
    {"wrench.and.screwdriver", "applications-system", "\u2692"},
    {"bolt.horizontal.circle", "", "\u21AF"},
    {"circle", "", ""},
};

// A disc (a ring for "circle") in the symbol's colour with the symbol's glyph in white, for
// symbols the theme cannot show.
QIcon drawnIcon(std::string_view symbol, std::string_view glyph, const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  if (symbol == "circle") {
    painter.setPen(QPen(color, 3));
    painter.setBrush(Qt::NoBrush);
  } else {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
  }
  painter.drawEllipse(QRectF(4, 4, 24, 24));
  if (!glyph.empty()) {
    QFont font = painter.font();
    font.setPixelSize(16);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(4, 4, 24, 24), Qt::AlignCenter,
                     QString::fromUtf8(glyph.data(), static_cast<qsizetype>(glyph.size())));
  }
  painter.end();
  return QIcon(pixmap);
}

const SymbolEntry* entryFor(std::string_view symbol) {
  for (const auto& entry : symbolTable) {
    if (entry.symbol == symbol) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string_view MenuBarIcons::themeName(std::string_view symbol) {
  const SymbolEntry* entry = entryFor(symbol);
  return entry ? entry->themeName : std::string_view();
}

QIcon MenuBarIcons::icon(std::string_view symbol, MenuBarColor color) {
  const std::string_view name = themeName(symbol);
  if (!name.empty()) {
    const QString themed = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    if (QIcon::hasThemeIcon(themed)) return QIcon::fromTheme(themed);
  }
  const SymbolEntry* entry = entryFor(symbol);
  return drawnIcon(symbol, entry ? entry->glyph : std::string_view(), MenuBarIcons::color(color));
}

QColor MenuBarIcons::color(MenuBarColor color) {
  switch (color) {
    case MenuBarColor::accent:
      return QApplication::palette().color(QPalette::Highlight);
    case MenuBarColor::secondary:
      return QApplication::palette().color(QPalette::PlaceholderText);
    case MenuBarColor::green:
      return QColor(0x2e, 0xa0, 0x43);
    case MenuBarColor::orange:
      return QColor(0xe6, 0x7e, 0x00);
    case MenuBarColor::red:
      return QColor(0xd7, 0x2c, 0x20);
    case MenuBarColor::blue:
      return QColor(0x1a, 0x6f, 0xe0);
  }
  return {};
}

std::string_view MenuBarIcons::stateSymbol(const MenuBarAgentState& state) {
  constexpr std::string_view symbols[] = {
      "laptopcomputer.and.iphone",        "externaldrive.badge.exclamationmark", "externaldrive.badge.questionmark",
      "externaldrive",                    "externaldrive.badge.timemachine",     "externaldrive.badge.xmark",
  };
  static_assert(std::size(symbols) == std::variant_size_v<decltype(state.value)>);
  return symbols[state.value.index()];
}

MenuBarColor MenuBarIcons::stateColor(const MenuBarAgentState& state) {
  constexpr MenuBarColor colors[] = {MenuBarColor::green,     MenuBarColor::orange, MenuBarColor::orange,
                                     MenuBarColor::secondary, MenuBarColor::blue,   MenuBarColor::red};
  static_assert(std::size(colors) == std::variant_size_v<decltype(state.value)>);
  return colors[state.value.index()];
}

}  // namespace kestrova
