/*
 * Turns a symbol name into an icon, and an agent state into the symbol and colour that the tray
 * shows. A name is looked up in one constant table; if the desktop's theme has the icon named
 * there it is used, otherwise the picture is painted on a 24-unit grid, once for each pixel size.
 * Several arrays are indexed by an enum value or by the position of the state's variant, so their
 * order must change together with those types. No finished icon is kept here, so palette colours
 * are read again whenever an icon is made, which needs a running QApplication.
 */
#include "agent/menubar/tray/MenuBarIcons.h"

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <cmath>

namespace kestrova {

namespace {

// What a symbol looks like when the desktop's icon theme has no icon for it. Every drawing is made
// on a 24-unit grid with strokes of at least 2 units, so it still reads at 16 pixels.
enum class Drawing {
  laptopAndPhone, drive, gear, qrCode, phone, tablet, folder, folderQuestion, plus, checkCircle, seal,
  warningCircle, warningTriangle, tools, bolt, ring,
};

// The badge a state puts on the drive in the tray; `pending` (three dots) while nothing is known
// yet, `plus` before sharing was ever set up.
enum class Badge { none, exclamation, question, clock, cross, pending, plus };

// One row of the table. The views point at string literals, so a row can be handed around by
// pointer. `badge` is read only for Drawing::drive; folderQuestion paints its own question mark.
struct SymbolEntry {
  std::string_view symbol;
  std::string_view themeName;  // the freedesktop icon name; empty: always drawn
  Drawing drawing;
  Badge badge = Badge::none;
};

// The tray's state symbols are always drawn: a theme's "dialog-warning" would not say which
// program warns, and the badge colours carry the state.
constexpr SymbolEntry symbolTable[] = {
    {"laptopcomputer.and.iphone", "", Drawing::laptopAndPhone},
    {"externaldrive.badge.exclamationmark", "", Drawing::drive, Badge::exclamation},
    {"externaldrive.badge.questionmark", "", Drawing::drive, Badge::question},
    {"externaldrive", "", Drawing::drive, Badge::pending},
    {"externaldrive.badge.plus", "", Drawing::drive, Badge::plus},
    {"externaldrive.badge.timemachine", "", Drawing::drive, Badge::clock},
    {"externaldrive.badge.xmark", "", Drawing::drive, Badge::cross},
    {"gearshape", "preferences-system", Drawing::gear},
    {"qrcode", "", Drawing::qrCode},
    {"iphone", "phone", Drawing::phone},
    {"ipad", "computer-tablet", Drawing::tablet},
    {"folder", "folder", Drawing::folder},
    {"folder.fill", "folder", Drawing::folder},
    {"folder.badge.questionmark", "", Drawing::folderQuestion},
    {"plus", "list-add", Drawing::plus},
    {"checkmark.circle.fill", "", Drawing::checkCircle},
    {"checkmark.seal.fill", "", Drawing::seal},
    {"exclamationmark.circle.fill", "", Drawing::warningCircle},
    {"exclamationmark.triangle", "", Drawing::warningTriangle},
    {"wrench.and.screwdriver", "applications-system", Drawing::tools},
    {"bolt.horizontal.circle", "", Drawing::bolt},
    {"circle", "", Drawing::ring},
};

// Compares whole names, so "externaldrive" does not match "externaldrive.badge.plus". An unknown
// name gives null, which themeName turns into an empty view and icon into the plain ring.
const SymbolEntry* entryFor(std::string_view symbol) {
  for (const auto& entry : symbolTable) {
    if (entry.symbol == symbol) return &entry;
  }
  return nullptr;
}

// The width is in grid units and scales with the painter: 2 units become 1.33 pixels at 16 pixels.
// The round cap is also what makes drawPoint leave a round dot as wide as the pen, on which the
// marks below rely.
QPen stroke(const QColor& color, qreal width = 2) { return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// A mark drawn in `ink` on a filled badge: the check, "!", "?", "×", "+", the dots and the clock.
void drawMark(QPainter& painter, Badge mark, const QRectF& disc, const QColor& ink = Qt::white) {
  // Offsets count in tenths of the disc's width, so a mark keeps its proportions on any badge. On
  // the drive's 13-unit disc a unit is 1.3 and the pen 2.08 wide; on a 20-unit disc they are 2 and
  // 3.2.
  const qreal unit = disc.width() / 10;
  painter.setPen(stroke(ink, 1.6 * unit));
  painter.setBrush(Qt::NoBrush);
  const QPointF centre = disc.center();
  switch (mark) {
    case Badge::exclamation:
      painter.drawLine(centre + QPointF(0, -2.8 * unit), centre + QPointF(0, 0.8 * unit));
      painter.drawPoint(centre + QPointF(0, 3 * unit));
      break;
    case Badge::question: {
      // The curve rises from the left over the top to the right, then bends back to the middle and
      // stops above the dot.
      QPainterPath hook;
      hook.moveTo(centre + QPointF(-2 * unit, -1.5 * unit));
      hook.cubicTo(centre + QPointF(-2 * unit, -4 * unit), centre + QPointF(2.5 * unit, -4 * unit),
                   centre + QPointF(2 * unit, -1.2 * unit));
      hook.quadTo(centre + QPointF(1.6 * unit, 0), centre + QPointF(0, 0.6 * unit));
      painter.drawPath(hook);
      painter.drawPoint(centre + QPointF(0, 3 * unit));
      break;
    }
    case Badge::clock:
      // The badge disc serves as the clock face, so only the hands are drawn: the long one to
      // twelve, the shorter one to about four.
      painter.drawLine(centre, centre + QPointF(0, -3 * unit));
      painter.drawLine(centre, centre + QPointF(2.2 * unit, 1.4 * unit));
      break;
    case Badge::cross:
      painter.drawLine(centre + QPointF(-2.4 * unit, -2.4 * unit), centre + QPointF(2.4 * unit, 2.4 * unit));
      painter.drawLine(centre + QPointF(2.4 * unit, -2.4 * unit), centre + QPointF(-2.4 * unit, 2.4 * unit));
      break;
    case Badge::pending:
      // The dots are 1.6 units wide and 2.6 apart, which leaves a gap of one unit between them.
      for (const qreal dx : {-2.6, 0.0, 2.6}) painter.drawPoint(centre + QPointF(dx * unit, 0));
      break;
    case Badge::plus:
      painter.drawLine(centre + QPointF(-2.6 * unit, 0), centre + QPointF(2.6 * unit, 0));
      painter.drawLine(centre + QPointF(0, -2.6 * unit), centre + QPointF(0, 2.6 * unit));
      break;
    case Badge::none:
      break;
  }
}

// The tick has no Badge value, so it is drawn apart from drawMark, on the same tenths of the disc.
// Its ink is fixed to white, so the shape must be filled with a colour first.
void drawCheck(QPainter& painter, const QRectF& disc) {
  const qreal unit = disc.width() / 10;
  const QPointF centre = disc.center();
  painter.setPen(stroke(Qt::white, 1.6 * unit));
  painter.setBrush(Qt::NoBrush);
  const QPointF tick[] = {centre + QPointF(-2.6 * unit, 0.2 * unit), centre + QPointF(-0.6 * unit, 2.2 * unit),
                          centre + QPointF(2.8 * unit, -2.2 * unit)};
  painter.drawPolyline(tick, 3);
}

// The outline and the highlight are derived from the one colour given, so a folder needs no second
// colour from its caller.
void drawFolder(QPainter& painter, const QColor& color) {
  QPainterPath folder;
  folder.moveTo(2, 6);
  folder.lineTo(9, 6);
  folder.lineTo(11, 8);
  folder.lineTo(22, 8);
  folder.lineTo(22, 19);
  folder.lineTo(2, 19);
  folder.closeSubpath();
  painter.setPen(stroke(color.darker(125), 1));
  painter.setBrush(color);
  painter.drawPath(folder);
  painter.setPen(stroke(color.lighter(140), 1.2));
  painter.drawLine(QPointF(3, 10.5), QPointF(21, 10.5));
}

// `body` is the middle of a 2-unit outline, so the paint reaches one unit beyond it: the phone's
// body from 2.5 to 21.5 covers 1.5 to 22.5 of the 24 units. The short bar near the bottom is 3
// units long whatever the body's width.
void drawDevice(QPainter& painter, const QColor& color, const QRectF& body) {
  painter.setPen(stroke(color, 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(body, 2.5, 2.5);
  painter.drawLine(QPointF(body.center().x() - 1.5, body.bottom() - 2.2), QPointF(body.center().x() + 1.5, body.bottom() - 2.2));
}

// Takes no colour: the one passed to MenuBarIcons::icon has no effect on a drive, whose badge
// brings its own. The body is painted first, because the badge covers its lower right corner.
void drawDrive(QPainter& painter, Badge badge) {
  // A neutral drive that reads on light and dark panels alike and fills the square, so that at 16
  // pixels it is as large as the icons beside it; the badge carries the state. Its light is white,
  // not green: only the running state's own picture may look healthy.
  const QColor body(0x6b, 0x72, 0x80);
  painter.setPen(stroke(body.darker(130), 1));
  painter.setBrush(body);
  painter.drawRoundedRect(QRectF(1.5, 2.5, 21, 19), 3.5, 3.5);
  painter.setPen(stroke(Qt::white, 2));
  painter.drawLine(QPointF(5.5, 7.5), QPointF(18.5, 7.5));
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QPointF(6, 16.5), 1.8, 1.8);
  if (badge == Badge::none) return;
  // The states that know nothing bad (checking, not set up) wear a white badge with a dark mark,
  // which stands out from the grey drive on any panel; a dark one would vanish into it at 16 px.
  const QColor dark(0x2b, 0x2f, 0x36);
  // Indexed by the number of the Badge value, so the order must follow the enum: exclamation (1)
  // and question (2) are orange, clock (3) blue, cross (4) red, pending (5) and plus (6) white.
  // The first colour only fills the place of `none`, which has already returned. A new Badge value
  // needs its colour at the same position.
  const QColor badgeColors[] = {QColor(), MenuBarIcons::color(MenuBarColor::orange), MenuBarIcons::color(MenuBarColor::orange),
                                MenuBarIcons::color(MenuBarColor::blue), MenuBarIcons::color(MenuBarColor::red),
                                Qt::white, Qt::white};
  const bool light = badge == Badge::pending || badge == Badge::plus;
  // The badge is more than half as wide as the picture: 13 of 24 units, or 8.7 pixels in a
  // 16-pixel icon.
  const QRectF disc(10.5, 10.5, 13, 13);
  // The rim sets the badge off from the grey body: white around a coloured badge, dark around a
  // white one.
  painter.setPen(stroke(light ? dark : Qt::white, 1.2));
  painter.setBrush(badgeColors[static_cast<int>(badge)]);
  if (badge == Badge::exclamation) {
    // "!" and "?" share a colour and are too small to read apart at 16 px: the warning is a
    // triangle, the question a disc.
    QPainterPath triangle;
    triangle.moveTo(disc.center().x(), disc.top() - 0.5);
    triangle.lineTo(disc.right() + 0.5, disc.bottom());
    triangle.lineTo(disc.left() - 0.5, disc.bottom());
    triangle.closeSubpath();
    painter.drawPath(triangle);
    // A triangle is widest at its foot, so the mark moves down 1.2 units from the disc's centre to
    // sit where there is room for it.
    drawMark(painter, badge, disc.translated(0, 1.2));
    return;
  }
  painter.drawEllipse(disc);
  drawMark(painter, badge, disc, light ? dark : QColor(Qt::white));
}

// Paints one row on a painter already scaled to the 24-unit grid. The painter keeps the last pen
// and brush, so each case sets those its shapes use and relies on nothing left over from another.
void drawSymbol(QPainter& painter, const SymbolEntry& entry, const QColor& color) {
  switch (entry.drawing) {
    case Drawing::laptopAndPhone: {
      painter.setPen(stroke(color, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(3, 4, 14, 10), 1.5, 1.5);
      painter.drawLine(QPointF(1, 17.5), QPointF(15, 17.5));
      // The phone overlaps the laptop between x 15.5 and 17; filling it with the window colour
      // hides the laptop's edge behind it. The fill becomes part of the pixmap, so a later palette
      // change shows only in icons made after it.
      painter.setBrush(QApplication::palette().color(QPalette::Window));
      painter.drawRoundedRect(QRectF(15.5, 9, 7, 12), 1.5, 1.5);
      break;
    }
    case Drawing::drive:
      drawDrive(painter, entry.badge);
      break;
    case Drawing::gear: {
      painter.setPen(stroke(color, 2.4));
      // Eight teeth, 45 degrees apart, each drawn as the same upright line after the grid is
      // turned about (12, 12). Tooth 2 is turned by 90 degrees and runs from x 18.5 to 21.5. save
      // and restore keep the turns from adding up and leave the circles below on the plain grid.
      for (int tooth = 0; tooth < 8; ++tooth) {
        painter.save();
        painter.translate(12, 12);
        painter.rotate(45.0 * tooth);
        painter.drawLine(QPointF(0, -6.5), QPointF(0, -9.5));
        painter.restore();
      }
      painter.setPen(stroke(color, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(QPointF(12, 12), 6, 6);
      painter.drawEllipse(QPointF(12, 12), 2, 2);
      break;
    }
    case Drawing::qrCode: {
      painter.setPen(stroke(color, 1.8));
      painter.setBrush(Qt::NoBrush);
      for (const QPointF corner : {QPointF(3, 3), QPointF(14, 3), QPointF(3, 14)}) {
        painter.drawRect(QRectF(corner, QSizeF(7, 7)));
      }
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      // The first three cells are the cores of the three corner squares, the other five fill the
      // free corner. The picture only suggests a code and holds no data.
      for (const QPointF cell : {QPointF(5.5, 5.5), QPointF(16.5, 5.5), QPointF(5.5, 16.5), QPointF(14, 14), QPointF(18, 14),
                                 QPointF(16, 17), QPointF(14, 19), QPointF(19, 19)}) {
        painter.drawRect(QRectF(cell, QSizeF(2.5, 2.5)));
      }
      break;
    }
    case Drawing::phone:
      drawDevice(painter, color, QRectF(7, 2.5, 10, 19));
      break;
    case Drawing::tablet:
      drawDevice(painter, color, QRectF(4, 2.5, 16, 19));
      break;
    case Drawing::folder:
      drawFolder(painter, color);
      break;
    case Drawing::folderQuestion: {
      drawFolder(painter, color);
      const QRectF disc(11, 10, 12, 12);
      painter.setPen(stroke(Qt::white, 1.2));
      // The disc takes a darker shade of the folder's own colour and a white rim, or it would
      // merge with the folder beneath it.
      painter.setBrush(color.darker(120));
      painter.drawEllipse(disc);
      drawMark(painter, Badge::question, disc);
      break;
    }
    case Drawing::plus:
      painter.setPen(stroke(color, 2.4));
      painter.drawLine(QPointF(12, 5), QPointF(12, 19));
      painter.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    // These four share one scheme: a shape filled with the colour, then a white sign on top. The
    // shape is a disc except for the seal, and the sign must come second or the fill would cover
    // it.
    case Drawing::checkCircle:
    case Drawing::seal:
    case Drawing::warningCircle:
    case Drawing::bolt: {
      const QRectF disc(2, 2, 20, 20);
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      if (entry.drawing == Drawing::seal) {
        QPainterPath seal;
        // A star of twelve blunt points: 24 corners, 15 degrees apart, alternately 10.5 and 8.8
        // units from the centre. Corner 0 lies at (22.5, 12), corner 6 at (12, 22.5).
        for (int point = 0; point < 24; ++point) {
          const qreal radius = point % 2 == 0 ? 10.5 : 8.8;
          const qreal angle = 3.14159265358979 * point / 12;
          const QPointF at(12 + radius * std::cos(angle), 12 + radius * std::sin(angle));
          // The first corner has to be a moveTo, as a lineTo on an empty path would start from (0,
          // 0).
          point == 0 ? seal.moveTo(at) : seal.lineTo(at);
        }
        seal.closeSubpath();
        painter.drawPath(seal);
      } else {
        painter.drawEllipse(disc);
      }
      if (entry.drawing == Drawing::warningCircle) {
        drawMark(painter, Badge::exclamation, disc);
      } else if (entry.drawing == Drawing::bolt) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        const QPointF flash[] = {{13.5, 5}, {7.5, 13}, {11.5, 13}, {10.5, 19}, {16.5, 11}, {12.5, 11}};
        painter.drawPolygon(flash, 6);
      } else {
        // Reached by checkCircle and seal, which differ only in the shape behind the tick.
        drawCheck(painter, disc);
      }
      break;
    }
    case Drawing::warningTriangle: {
      QPainterPath triangle;
      triangle.moveTo(12, 2.5);
      triangle.lineTo(22.5, 21);
      triangle.lineTo(1.5, 21);
      triangle.closeSubpath();
      // Only outlined, unlike the filled triangle on the drive, so the bar and the dot take the
      // same colour as the outline.
      painter.setPen(stroke(color, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(triangle);
      painter.drawLine(QPointF(12, 9), QPointF(12, 14.5));
      painter.drawPoint(QPointF(12, 18));
      break;
    }
    case Drawing::tools:
      painter.setPen(stroke(color, 2.4));
      // The handle ends 2.8 units from the head's centre at (17, 7), inside its radius of 3.5, so
      // the two join without a gap.
      painter.drawLine(QPointF(5, 19), QPointF(15, 9));
      painter.drawLine(QPointF(5, 5), QPointF(19, 19));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(QPointF(17, 7), 3.5, 3.5);
      break;
    case Drawing::ring:
      painter.setPen(stroke(color, 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(QPointF(12, 12), 9, 9);
      break;
  }
}

// The drawing at each size a tray host or a window asks for, so that small sizes are drawn, not
// shrunk from a large picture.
QIcon drawnIcon(const SymbolEntry& entry, const QColor& color) {
  QIcon icon;
  for (const int side : {16, 22, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(side, side);
    // A new pixmap's content is undefined, so it must be cleared before the first stroke.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the grid to the pixels: the factor is 0.67 for 16 pixels and 5.33 for 128.
    painter.scale(side / 24.0, side / 24.0);
    drawSymbol(painter, entry, color);
    // The painter has to let go of the pixmap before the icon takes it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

// Empty both for an unknown symbol and for one that is always drawn; a caller cannot tell the two
// apart.
std::string_view MenuBarIcons::themeName(std::string_view symbol) {
  const SymbolEntry* entry = entryFor(symbol);
  return entry ? entry->themeName : std::string_view();
}

// `color` matters only when the icon is drawn: a theme icon comes in the theme's own colours.
QIcon MenuBarIcons::icon(std::string_view symbol, MenuBarColor color) {
  const SymbolEntry* entry = entryFor(symbol);
  if (entry == nullptr) {
    // Static, because `entry` still points at it after this block ends.
    static constexpr SymbolEntry unknown{"", "", Drawing::ring};
    entry = &unknown;
  }
  if (!entry->themeName.empty()) {
    const QString themed = QString::fromUtf8(entry->themeName.data(), static_cast<qsizetype>(entry->themeName.size()));
    // Asked first, since fromTheme gives an empty icon for a missing name and the drawing would
    // never be reached.
    if (QIcon::hasThemeIcon(themed)) return QIcon::fromTheme(themed);
  }
  return drawnIcon(*entry, MenuBarIcons::color(color));
}

QIcon MenuBarIcons::applicationIcon() { return icon("laptopcomputer.and.iphone", MenuBarColor::accent); }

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
  // Each named colour returns above; only a value outside the enum gets here, and it yields an
  // invalid colour.
  return {};
}

// Picks by the position of the variant's alternative. The assertion compares only the counts, so
// reordering the alternatives still compiles but shows the wrong symbols; this array and the one
// in stateColor must then be reordered too. Position 4, for example, gives the drive with the
// clock here and blue there.
std::string_view MenuBarIcons::stateSymbol(const MenuBarAgentState& state) {
  constexpr std::string_view symbols[] = {
      "laptopcomputer.and.iphone",        "externaldrive.badge.exclamationmark", "externaldrive.badge.questionmark",
      "externaldrive",                    "externaldrive.badge.timemachine",     "externaldrive.badge.xmark",
      "externaldrive.badge.plus",
  };
  static_assert(std::size(symbols) == std::variant_size_v<decltype(state.value)>);
  return symbols[state.value.index()];
}

// For the drive states the colour does not reach the tray picture, as drawDrive ignores it; only
// the first, green, tints a tray icon.
MenuBarColor MenuBarIcons::stateColor(const MenuBarAgentState& state) {
  constexpr MenuBarColor colors[] = {MenuBarColor::green,     MenuBarColor::orange, MenuBarColor::orange,
                                     MenuBarColor::secondary, MenuBarColor::blue,   MenuBarColor::red,
                                     MenuBarColor::secondary};
  static_assert(std::size(colors) == std::variant_size_v<decltype(state.value)>);
  return colors[state.value.index()];
}

QIcon MenuBarIcons::trayIcon(const MenuBarAgentState& state) {
  // Running shows the product's own picture in green; every other state the drive with its badge.
  return icon(stateSymbol(state), stateColor(state));
}

}  // namespace kestrova
