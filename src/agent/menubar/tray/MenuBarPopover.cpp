/*
 * Builds the tray panel's frame once and refills its middle from the view model as that changes.
 * The constructor lays out the header, an empty body layout and the connect button, registers
 * redraw() with the model and draws for the first time. redraw() updates the header's labels in
 * place, empties and refills the body, then fits the height to the result. Clicks go through the
 * scene to the model, the pairing window or the dialogs, and do not edit the panel's widgets
 * themselves. appear() is the separate step for an opening panel and brings the model's data up to
 * date.
 */
#include "agent/menubar/tray/MenuBarPopover.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/MenuBarAgentState.h"
#include "agent/menubar/MenuBarDesktopText.h"
#include "agent/menubar/MenuBarServiceText.h"
#include "agent/menubar/tray/MenuBarPairingWindow.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/MenuBarSettingsWindow.h"
#include "agent/menubar/tray/MenuBarWidgets.h"

namespace kestrova {

using tray::TextStyle;

namespace {

// Made without a parent: the layout it is added to hands it to the widget that layout belongs to,
// which then owns it.
QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// What a row's name may take of the content's width: the rest goes to the symbol (18), the two
// gaps beside the spacer (8 each) and the text at the row's end.
int nameRoom(const QLabel* trailing) {
  // 320 - 2 * 16 = 288 pixels. The 16 repeats the side margins set in the constructor, so the two
  // must change together.
  constexpr int content = MenuBarPopover::fixedWidth - 2 * 16;
  // A trailing text 60 pixels wide leaves the name 288 - 18 - 24 - 60 = 186 pixels; without one
  // (null) it gets 246.
  return content - 18 - 8 - 8 - 8 - (trailing != nullptr ? trailing->sizeHint().width() : 0);
}

// Starts from the font the label already has and changes only its weight, so a title keeps the
// caption's size.
QLabel* sectionTitle(MenuBarText text) {
  QLabel* title = tray::label(tray::qt(text), TextStyle::caption, MenuBarColor::secondary);
  QFont font = title->font();
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  return title;
}

}  // namespace

// The scene is kept by reference and asked again at each click and redraw, so it must outlive the
// panel.
MenuBarPopover::MenuBarPopover(MenuBarScene& scene) : scene_(scene) {
  setObjectName("menu-bar-popover");
  setFixedWidth(fixedWidth);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  outer->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(tray::symbol("laptopcomputer.and.iphone", MenuBarColor::accent, 28));
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  names->addWidget(tray::label(tray::qt(MenuBarBrand::name()), TextStyle::headline));
  auto* stateLine = new QHBoxLayout;
  stateLine->setSpacing(5);
  // This colour and the empty title below are placeholders until redrawHeader() sets both at the
  // end of the constructor.
  stateDot_ = tray::dot(MenuBarColor::secondary);
  stateDot_->setObjectName("menu-bar-state-dot");
  stateLine->addWidget(stateDot_);
  stateTitle_ = tray::label(QString(), TextStyle::caption, MenuBarColor::secondary);
  stateTitle_->setObjectName("menu-bar-state");
  stateLine->addWidget(stateTitle_);
  stateLine->addStretch();
  names->addLayout(stateLine);
  header->addLayout(names);
  header->addStretch();
  gear_ = new QToolButton;
  gear_->setObjectName("menu-bar-gear");
  gear_->setIcon(MenuBarIcons::icon("gearshape", MenuBarColor::secondary));
  gear_->setAutoRaise(true);
  gear_->setPopupMode(QToolButton::InstantPopup);
  // A tool button with a menu draws a small arrow of its own; this removes it so that only the
  // gear shows.
  gear_->setStyleSheet("QToolButton::menu-indicator { image: none; }");
  gearMenu_ = new QMenu(gear_);
  // Filled once, outside the redraw, so a model change does not pull the items from under an open
  // menu.
  scene_.fillGearMenu(*gearMenu_);
  gear_->setMenu(gearMenu_);
  header->addWidget(gear_);
  outer->addLayout(header);

  // Only this inner layout is emptied on a redraw. The header and the connect button sit beside it
  // in `outer` and keep their widgets.
  body_ = new QVBoxLayout;
  body_->setSpacing(12);
  outer->addLayout(body_);

  auto* connect = new QPushButton(MenuBarIcons::icon("qrcode", MenuBarColor::accent), tray::qt(MenuBarText::connectIPhoneMenu));
  connect->setObjectName("menu-bar-connect");
  connect->setDefault(true);
  connect->setMinimumHeight(32);
  // The pairing controller is asked for at the click and not here, since asking for it is what
  // creates it.
  QObject::connect(connect, &QPushButton::clicked, this, [this] { scene_.pairing().show(); });
  outer->addWidget(connect);

  // stateDot_, stateTitle_ and body_ must be set by now: redraw() uses them without a null check.
  tray::follow(scene_.model(), *this, [this] { redraw(); });
  redraw();
}

void MenuBarPopover::appear() {
  MenuBarViewModel& model = scene_.model();
  // Read and set directly, before the refresh is started, so the panel need not wait for the
  // agent's answer to show the service's state.
  model.setAgentServiceState(scene_.environment().serviceState());
  // The devices are asked for only once the status refresh has finished. If the panel is destroyed
  // before that, the second step is dropped.
  whenReady(*this, model.refresh(), [this] { (void)scene_.model().refreshDevices(); });
}

// Gives the layout the fixed width and takes back a height. minimumSizeHint() returns the same
// value, so a parent's layout is not told that the panel could do with less.
QSize MenuBarPopover::sizeHint() const {
  const QLayout* outer = layout();
  if (outer == nullptr) return {fixedWidth, 0};
  // The height the content needs at the fixed width: wrapped texts grow down, never sideways.
  const int contentHeight =
      outer->hasHeightForWidth() ? outer->totalHeightForWidth(fixedWidth) : outer->totalSizeHint().height();
  return {fixedWidth, contentHeight};
}

// Works in two steps: choose below or above, then push the result into `room`. For a 24-pixel icon
// at (1000, 0), a panel of 320 x 400 and a room 1920 wide from y 24 to 1080, the centre is x 1011,
// so the panel goes to x 851 and y 23 + 1 + 4 = 28.
QRect MenuBarPopover::placement(const QRect& anchor, const QSize& size, const QRect& room) {
  constexpr int gap = 4;
  // QRect::bottom() is the last row inside the rectangle, hence the + 1 to reach the first row
  // below it. The same holds for right() and bottom() of the room.
  QPoint place(anchor.center().x() - size.width() / 2, anchor.bottom() + 1 + gap);
  // With the icon at y 1056 in a bar below a room that ends at 1056, the first try is y 1084. 1084
  // + 400 is past the room, so the panel goes above, at 1056 - 4 - 400 = 652.
  if (place.y() + size.height() > room.bottom() + 1) place.setY(anchor.top() - gap - size.height());
  // An icon near the right edge would give x 1741 in that room; the upper bound 1920 - 320 = 1600
  // wins. std::clamp needs its low bound not to exceed the high one, so std::max covers a panel
  // larger than the room: it then starts at the room's left or top edge and runs over the opposite
  // one.
  place.setX(std::clamp(place.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
  place.setY(std::clamp(place.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
  return {place, size};
}

// Fitting comes last because it measures the widgets the two steps before it have just changed or
// made.
void MenuBarPopover::redraw() {
  redrawHeader();
  redrawBody();
  fitToContent();
}

// The event is only observed: the base class handles it first and its answer is returned
// unchanged.
bool MenuBarPopover::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // Labels measure their text only once polished, which happens after a redraw: the layout asks
  // again then, and a panel of its own follows its content's height.
  if (event->type() == QEvent::LayoutRequest && isWindow()) fitToContent();
  return handled;
}

void MenuBarPopover::fitToContent() {
  // Fonts and styles take effect on a widget when it is polished. Forcing that now lets the new
  // labels report their real sizes to the measurement below.
  for (QWidget* child : findChildren<QWidget*>()) child->ensurePolished();
  updateGeometry();
  // Inside another widget the parent's layout sets the size, and updateGeometry() has just told it
  // to ask again. Only a panel that is its own window resizes itself.
  if (!isWindow()) return;
  resize(sizeHint());
  // A panel open beside the tray icon that grew stays on its screen.
  if (isWindow() && isVisible() && screen() != nullptr) {
    const QRect room = screen()->availableGeometry();
    // The same bounds as in placement(), but starting from the present position, so a panel that
    // still fits does not move. height() is already the new one, as the resize came first.
    move(std::clamp(x(), room.left(), std::max(room.left(), room.right() + 1 - fixedWidth)),
         std::clamp(y(), room.top(), std::max(room.top(), room.bottom() + 1 - height())));
  }
}

void MenuBarPopover::redrawHeader() {
  // The title and the dot are the one phase every view reads.
  const std::string title = scene_.model().serviceSummary().title;
  // The dot's colour comes from the shown state, while the words come from the service summary.
  const MenuBarColor color = MenuBarIcons::stateColor(scene_.model().shownState());
  stateDot_->setPixmap(tray::dotPixmap(color));
  // The dot is only a picture, so its colour is also kept as a number that can be read from
  // outside.
  stateDot_->setProperty("color", static_cast<int>(color));
  stateTitle_->setText(tray::qt(title));
  setAccessibleName(tray::qt(MenuBarBrand::name() + ": " + title));
}

// Draws from top to bottom: the banner or a detail line, the divider, the devices, the folders and
// the notice. The widgets last only until the next redraw, so no pointer to them is kept in a
// member.
void MenuBarPopover::redrawBody() {
  // Without this a second copy of the content would be added below the first.
  tray::clear(*body_);
  MenuBarViewModel& model = scene_.model();
  // One reading of the clock for the whole redraw, so the relative times in the rows agree with
  // each other.
  const Date now = scene_.environment().now();

  const MenuBarViewModel::ServiceSummary summary = model.serviceSummary();
  using Phase = MenuBarViewModel::SharingPhase;
  // At most one of two things is drawn here. If setup is needed it is the banner. Otherwise it is
  // a detail line: the state's own detail while running, the note or else the headline when
  // unresponsive, and in other phases the note. Without a text there is no line.
  if (model.needsServiceSetup()) {
    auto* banner = new QWidget;
    banner->setObjectName("menu-bar-banner");
    auto* column = new QVBoxLayout(banner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The header already names the state: the banner says what happened and what to do.
    const bool needsApproval = summary.phase == Phase::needsApproval;
    // The approval case has a fixed text. Otherwise the note, being more specific, goes before the
    // general headline.
    const std::string headline = needsApproval ? formatted(MenuBarText::allowInSystemSettings) : summary.note.value_or(summary.headline);
    QLabel* text = tray::label(tray::qt(headline), TextStyle::callout, MenuBarColor::orange, true);
    text->setObjectName("menu-bar-banner-text");
    column->addWidget(text);
    auto* button = new QPushButton(tray::qt(needsApproval ? MenuBarText::openLoginItems : MenuBarText::startSharing));
    button->setObjectName("menu-bar-banner-button");
    // Disabled while an installation is under way, so a second click cannot start another.
    button->setEnabled(!model.isInstallingAgent());
    QObject::connect(button, &QPushButton::clicked, this, [this] {
      MenuBarViewModel& current = scene_.model();
      // The choice follows the service's state at the time of the click, not the one the label was
      // drawn from.
      if (current.agentServiceState() == AgentService::State::needsApproval) {
        current.system().openLoginItemSettings();
      } else {
        (void)current.installAgent();
      }
    });
    column->addWidget(button, 0, Qt::AlignLeft);
    body_->addWidget(banner);
  } else if (const auto detail = summary.phase == Phase::running        ? model.state().detail(now)
                                 : summary.phase == Phase::unresponsive ? summary.note.value_or(summary.headline)
                                                                        : summary.note) {
    QLabel* line = tray::label(tray::qt(*detail), TextStyle::caption, MenuBarColor::secondary, true);
    line->setObjectName("menu-bar-detail");
    body_->addWidget(line);
  }
  body_->addWidget(divider());

  auto* devices = new QVBoxLayout;
  devices->setSpacing(6);
  devices->addWidget(sectionTitle(MenuBarText::connectedDevices));
  if (model.devices().empty()) {
    QLabel* hint = tray::label(tray::qt(MenuBarText::connectToOpenFolders), TextStyle::callout, MenuBarColor::secondary, true);
    hint->setObjectName("menu-bar-devices-empty");
    devices->addWidget(hint);
  }
  for (const auto& device : model.devices()) {
    auto* row = new QWidget;
    row->setObjectName("menu-bar-device-row");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // Only the exact text "iPad" gets the tablet symbol; another platform, or an empty one, is
    // drawn as a phone.
    QLabel* icon = tray::symbol(device.platform == "iPad" ? "ipad" : "iphone", MenuBarColor::accent);
    icon->setObjectName("menu-bar-device-icon");
    line->addWidget(icon);
    // Made before the name although it stands after it in the row, because nameRoom() needs its
    // width.
    QLabel* seen = tray::label(tray::qt(MenuBarFormat::relative(device.lastSeenAt, now)), TextStyle::caption,
                               MenuBarColor::secondary);
    // A device without a name is listed under its ID, so its row can still be told from the
    // others.
    QLabel* name = tray::shortened(tray::qt(device.displayName.empty() ? device.deviceID : device.displayName),
                                   TextStyle::callout, nameRoom(seen));
    name->setObjectName("menu-bar-device-name");
    line->addWidget(name);
    line->addStretch();
    line->addSpacing(8);
    line->addWidget(seen);
    devices->addWidget(row);
  }
  body_->addLayout(devices);

  auto* folders = new QVBoxLayout;
  folders->setSpacing(6);
  auto* titleLine = new QHBoxLayout;
  titleLine->addWidget(sectionTitle(MenuBarText::sharedFolders));
  titleLine->addStretch();
  auto* add = new QToolButton;
  add->setObjectName("menu-bar-add-folder");
  add->setIcon(MenuBarIcons::icon("plus", MenuBarColor::secondary));
  add->setAutoRaise(true);
  add->setToolTip(tray::qt(MenuBarText::addFolder));
  add->setEnabled(!model.isAddingFolder());
  // The picker's dialog gets the top-level window as its parent, which is not this panel when the
  // panel sits inside another widget.
  QObject::connect(add, &QToolButton::clicked, this, [this] {
    MenuBarFolderPicker::choose(scene_.model(), *scene_.environment().dialogs, window());
  });
  titleLine->addWidget(add);
  folders->addLayout(titleLine);
  if (model.roots().empty()) {
    QLabel* none = tray::label(tray::qt(MenuBarText::noSharedFolders), TextStyle::callout, MenuBarColor::secondary);
    none->setObjectName("menu-bar-folders-empty");
    folders->addWidget(none);
  }
  for (const auto& root : model.roots()) {
    auto* row = new QWidget;
    row->setObjectName("menu-bar-folder-row");
    // An error takes the place of the path in the tooltip, since the row has no room for its text.
    row->setToolTip(tray::qt(root.error.value_or(root.path)));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // A folder no agent serves is greyed: listed from the roots file, not reachable from a phone.
    QLabel* icon = !root.served       ? tray::symbol("folder.fill", MenuBarColor::secondary)
                   : root.accessible ? tray::symbol("folder.fill", MenuBarColor::accent)
                                     : tray::symbol("folder.badge.questionmark", MenuBarColor::orange);
    icon->setObjectName("menu-bar-folder-icon");
    line->addWidget(icon);
    // Stays null when the folder has no subtitle; nameRoom() then gives that width to the name,
    // and nothing is added at the row's end.
    QLabel* counts = nullptr;
    if (const auto subtitle = root.subtitle()) {
      counts = tray::label(tray::qt(*subtitle), TextStyle::caption,
                           root.accessible ? MenuBarColor::secondary : MenuBarColor::orange);
      counts->setObjectName("menu-bar-folder-subtitle");
    }
    QLabel* name = tray::shortened(tray::qt(root.displayName), TextStyle::callout, nameRoom(counts));
    name->setObjectName("menu-bar-folder-name");
    line->addWidget(name);
    line->addStretch();
    line->addSpacing(8);
    if (counts != nullptr) line->addWidget(counts);
    folders->addWidget(row);
  }
  body_->addLayout(folders);

  // Last in the body, so a notice that comes or goes does not shift the rows above it.
  if (const auto& notice = model.notice()) {
    QLabel* line = tray::label(tray::qt(notice->message), TextStyle::caption,
                               notice->isError ? MenuBarColor::red : MenuBarColor::secondary, true);
    line->setObjectName("menu-bar-notice");
    body_->addWidget(line);
  }
}

}  // namespace kestrova
