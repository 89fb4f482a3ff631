/*
 * Draws the settings window's four tabs from the view model, and holds the folder and disconnect
 * dialogs that lead into the model. The constructor makes the empty pages in a fixed order and
 * registers redraw(), which empties each page and builds it again. Handlers look the model up
 * through the scene and start an operation without waiting for it; the outcome shows when the
 * model's change sets off another redraw. The service state is read afresh when the General tab is
 * opened, while appear() also refreshes the status and then the devices.
 */
#include "agent/menubar/tray/MenuBarSettingsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "agent/menubar/MenuBarUpdater.h"
#include "agent/menubar/MenuBarAgentState.h"
#include "agent/menubar/MenuBarDesktopText.h"
#include "agent/menubar/MenuBarStatusInterpreter.h"
#include "agent/menubar/tray/MenuBarDialogs.h"
#include "agent/menubar/tray/MenuBarPairingWindow.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/MenuBarWidgets.h"

namespace kestrova {

using namespace std::chrono_literals;
using tray::TextStyle;

namespace {

// The box has no layout yet. Callers pass it to a layout's constructor or call setLayout() on it,
// and then fill that layout.
QGroupBox* section(QVBoxLayout& page, const QString& header = QString()) {
  auto* box = new QGroupBox(header);
  box->setObjectName("settings-section");
  page.addWidget(box);
  return box;
}

// The result has no parent until it is put in a layout, so each caller must add it to one.
QPushButton* button(MenuBarText text, const char* objectName) {
  auto* result = new QPushButton(tray::qt(text));
  result->setObjectName(objectName);
  return result;
}

// A row holding a spacer and then the widget, so that the widget sits at the trailing edge.
QHBoxLayout* trailing(QWidget* widget) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(widget);
  return row;
}

// A folder's path without the closing "/" the agent puts after it ("/" itself stays).
std::string folderPathForDisplay(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/srv/media//" comes out as "/srv/media" and "//" as "/". An empty path passes through
  // unchanged, because the size is checked before the last character is read.
  return path;
}

QVBoxLayout& pageLayout(QWidget& page) {
  // The cast holds because the constructor gives each page a QVBoxLayout. A page with another kind
  // of layout, or with none, would break it.
  auto* layout = static_cast<QVBoxLayout*>(page.layout());
  // Emptied on each call, so a redraw function must fetch the layout once, at its start, before it
  // adds anything.
  tray::clear(*layout);
  return *layout;
}

}  // namespace

// Shared by the popover's plus button and the Folders tab, so both ask in the same words and add a
// folder in the same way.
void MenuBarFolderPicker::choose(MenuBarViewModel& model, MenuBarDialogs& dialogs, QWidget* parent) {
  const auto folder = dialogs.chooseFolder({formatted(MenuBarText::chooseFolderTitle),
                                            formatted(MenuBarText::useThisFolder),
                                            formatted(MenuBarText::chooseFolderMessage), parent});
  // Without a chosen folder the model is not touched.
  if (!folder) return;
  (void)model.addFolder(*folder, std::nullopt, 2s, 5);
}

// Asks first and revokes only on a yes. The row is not removed here; it goes when the model's
// device list changes and the page is redrawn.
void MenuBarDeviceActions::confirmDisconnect(const AgentPairedDevicePayload& device, MenuBarViewModel& model,
                                             MenuBarDialogs& dialogs, QWidget* parent) {
  // The same fallback as in the device rows, so the question names the device as the user saw it.
  // Both choices are members of `device`, so the reference stays valid for the whole call.
  const std::string& name = device.displayName.empty() ? device.deviceID : device.displayName;
  const bool confirmed = dialogs.confirm({formatted(MenuBarText::disconnectDeviceQuestion, {name}),
                                          formatted(MenuBarText::disconnectExplanation),
                                          formatted(MenuBarText::disconnect),
                                          formatted(MenuBarText::cancel), parent});
  if (confirmed) (void)model.revokeDevice(device);
}

MenuBarSettingsWindow::MenuBarSettingsWindow(MenuBarScene& scene) : scene_(scene) {
  setObjectName("settings-window");
  // The menu item's "…" says that a window opens; the window's own title goes without it.
  QString title = tray::qt(MenuBarText::settings);
  // U+2026 is a single character, so chopping one is enough: "Settings…" becomes "Settings". A
  // title that ends otherwise is left whole.
  if (title.endsWith(QChar(0x2026))) title.chop(1);
  setWindowTitle(title);
  setFixedSize(520, 380);
  struct Tab {
    MenuBarText label;
    const char* symbol;
    const char* objectName;
  };
  // The order is part of the code's logic: redraw() finds the pages by index 0 to 3, and index 0
  // means General both in the handler below and in appear(). Moving a tab means changing those
  // places as well.
  const Tab tabs[] = {{MenuBarText::general, "gearshape", "settings-general"},
                      {MenuBarText::folders, "folder", "settings-folders"},
                      {MenuBarText::devices, "iphone", "settings-devices"},
                      {MenuBarText::advanced, "wrench.and.screwdriver", "settings-advanced"}};
  for (const auto& tab : tabs) {
    auto* page = new QWidget;
    page->setObjectName(tab.objectName);
    // Not kept in a variable: the page owns its layout, and pageLayout() gets it back from there.
    new QVBoxLayout(page);
    addTab(page, MenuBarIcons::icon(tab.symbol, MenuBarColor::secondary), tray::qt(tab.label));
  }
  // Connected after the tabs are added, because adding the first one already emits currentChanged.
  QObject::connect(this, &QTabWidget::currentChanged, this, [this](int index) {
    // General is the tab with the service's state and its buttons. Reading it on the way back
    // picks up an approval given in the system's settings meanwhile.
    if (index == 0) scene_.model().setAgentServiceState(scene_.environment().serviceState());
  });
  // The four pages must exist by now, since redraw() dereferences them.
  tray::follow(scene_.model(), *this, [this] { redraw(); });
  redraw();
}

void MenuBarSettingsWindow::appear() {
  MenuBarViewModel& model = scene_.model();
  // Showing the window again does not change the current tab, so currentChanged does not cover
  // this case.
  if (currentIndex() == 0) model.setAgentServiceState(scene_.environment().serviceState());
  // The devices follow once the status refresh is over, and not at all if the window has been
  // destroyed by then.
  whenReady(*this, model.refresh(), [this] { (void)scene_.model().refreshDevices(); });
}

// The hidden pages are drawn too, so changing tabs shows current content without a redraw of its
// own.
void MenuBarSettingsWindow::redraw() {
  redrawGeneral(*widget(0));
  redrawFolders(*widget(1));
  redrawDevices(*widget(2));
  redrawAdvanced(*widget(3));
}

// Shows the service's state with at most one button to act on it, the login option and the last
// notice.
void MenuBarSettingsWindow::redrawGeneral(QWidget& page) {
  QVBoxLayout& layout = pageLayout(page);
  MenuBarViewModel& model = scene_.model();
  const MenuBarViewModel::ServiceSummary service = model.serviceSummary();
  using Tone = MenuBarViewModel::ServiceSummary::Tone;

  auto* form = new QFormLayout(section(layout));
  auto* value = new QVBoxLayout;
  value->setSpacing(6);
  const bool running = service.tone == Tone::good;
  // Good is green, neutral is grey, and any other tone is orange. Neutral also goes without a
  // symbol, so the row then holds only the text.
  const MenuBarColor color = running                         ? MenuBarColor::green
                             : service.tone == Tone::neutral ? MenuBarColor::secondary
                                                             : MenuBarColor::orange;
  auto* status = new QHBoxLayout;
  status->addStretch();
  if (service.tone != Tone::neutral) {
    status->addWidget(tray::symbol(running ? "checkmark.circle.fill" : "exclamationmark.circle.fill", color, 14));
  }
  QLabel* text = tray::label(tray::qt(service.headline), TextStyle::body, color, true);
  text->setObjectName("settings-service-text");
  status->addWidget(text);
  value->addLayout(status);
  if (service.note) {
    QLabel* why = tray::label(tray::qt(*service.note), TextStyle::caption, MenuBarColor::secondary, true);
    why->setObjectName("settings-service-reason");
    why->setAlignment(Qt::AlignRight);
    value->addWidget(why);
  }
  // Approval is tested first: while it is pending the button leads to the system's settings, even
  // if the summary would offer a start. The two buttons exclude each other, which lets them share
  // one object name.
  if (model.agentServiceState() == AgentService::State::needsApproval) {
    QPushButton* open = button(MenuBarText::openLoginItems, "settings-service-button");
    QObject::connect(open, &QPushButton::clicked, this, [this] { scene_.model().system().openLoginItemSettings(); });
    value->addLayout(trailing(open));
  } else if (service.offersStart) {
    QPushButton* start = button(MenuBarText::startSharing, "settings-service-button");
    // Disabled while an installation runs, so the user cannot start a second one.
    start->setEnabled(!model.isInstallingAgent());
    QObject::connect(start, &QPushButton::clicked, this, [this] { (void)scene_.model().installAgent(); });
    value->addLayout(trailing(start));
  }
  form->addRow(tray::qt(MenuBarText::sharingService), value);
  auto* openAtLogin = new QCheckBox(tray::qt(MenuBarText::openAtLogin));
  openAtLogin->setObjectName("settings-open-at-login");
  // Taken from the model at each redraw, so the box shows the setting as the model has it and not
  // merely the last click.
  openAtLogin->setChecked(model.launchAtLogin());
  // clicked, not toggled: only the user's change reaches the model; a redraw sets what it read back.
  QObject::connect(openAtLogin, &QCheckBox::clicked, this, [this](bool enabled) { scene_.model().setLaunchAtLogin(enabled); });
  form->addRow(openAtLogin);

  // The section is made inside the condition, so there is no empty frame when there is no notice.
  if (const auto& notice = model.notice()) {
    auto* box = new QVBoxLayout(section(layout));
    QLabel* message = tray::label(tray::qt(notice->message), TextStyle::body,
                                  notice->isError ? MenuBarColor::red : MenuBarColor::secondary, true);
    message->setObjectName("settings-notice");
    box->addWidget(message);
  }
  // Takes up the height left over, which keeps the sections at the top of the page.
  layout.addStretch();
}

// Lists the shared folders, each with a button to stop sharing it, and below them the button that
// adds one.
void MenuBarSettingsWindow::redrawFolders(QWidget& page) {
  QVBoxLayout& layout = pageLayout(page);
  MenuBarViewModel& model = scene_.model();
  auto* rows = new QVBoxLayout(section(layout));
  if (model.roots().empty()) {
    QLabel* none = tray::label(tray::qt(MenuBarText::noSharedFolders), TextStyle::body, MenuBarColor::secondary);
    none->setObjectName("settings-folders-empty");
    rows->addWidget(none);
  }
  for (const auto& root : model.roots()) {
    auto* row = new QWidget;
    row->setObjectName("settings-folder-row");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    // As in the popover: a folder no agent serves is greyed and says so.
    line->addWidget(!root.served       ? tray::symbol("folder.fill", MenuBarColor::secondary)
                    : root.accessible ? tray::symbol("folder.fill", MenuBarColor::accent)
                                      : tray::symbol("folder.badge.questionmark", MenuBarColor::orange));
    auto* names = new QVBoxLayout;
    names->addWidget(tray::label(tray::qt(root.displayName), TextStyle::body));
    // The agent lists folders with a closing "/", the roots file without: the path reads the same
    // whichever answered.
    const QString shownPath = tray::qt(folderPathForDisplay(root.path));
    // Made empty first: the path is shortened with the label's own font metrics, which exist only
    // once the label has its caption font.
    QLabel* path = tray::label(QString(), TextStyle::caption, MenuBarColor::secondary);
    // Cut in the middle, so the start of a long path and the folder's own name at its end stay
    // readable within 320 pixels. The tooltip keeps the full path.
    path->setText(path->fontMetrics().elidedText(shownPath, Qt::ElideMiddle, 320));
    path->setToolTip(shownPath);
    path->setObjectName("settings-folder-path");
    names->addWidget(path);
    if (!root.served) {
      QLabel* unserved = tray::label(tray::qt(rawValue(MenuBarDesktopText::notBeingServed)), TextStyle::caption,
                                     MenuBarColor::secondary);
      unserved->setObjectName("settings-folder-status");
      names->addWidget(unserved);
    }
    line->addLayout(names);
    line->addStretch();
    QPushButton* stop = button(MenuBarText::stopSharing, "settings-stop-sharing");
    // The folder is captured by value. The model's list may be replaced while the row is still on
    // screen, and a reference into it would then dangle.
    QObject::connect(stop, &QPushButton::clicked, this, [this, root] { (void)scene_.model().removeFolder(root); });
    line->addWidget(stop);
    rows->addWidget(row);
  }
  rows->addWidget(tray::label(tray::qt(MenuBarText::onlyTheseFoldersVisible), TextStyle::caption, MenuBarColor::secondary, true));

  QPushButton* add = button(MenuBarText::addFolder, "settings-add-folder");
  // Disabled while a folder is being added, so two additions cannot be started from here at once.
  add->setEnabled(!model.isAddingFolder());
  QObject::connect(add, &QPushButton::clicked, this,
                   [this] { MenuBarFolderPicker::choose(scene_.model(), *scene_.environment().dialogs, window()); });
  // trailing() returns a layout without a parent, and setLayout() gives it to the new box.
  section(layout)->setLayout(trailing(add));
  layout.addStretch();
}

// Lists the paired devices, each with a disconnect button, and below them the button that opens
// the pairing window.
void MenuBarSettingsWindow::redrawDevices(QWidget& page) {
  QVBoxLayout& layout = pageLayout(page);
  MenuBarViewModel& model = scene_.model();
  // Read once, so the rows' relative times are measured from the same moment.
  const Date now = scene_.environment().now();
  auto* rows = new QVBoxLayout(section(layout));
  if (model.devices().empty()) {
    QLabel* none = tray::label(tray::qt(MenuBarText::noIPhoneConnected), TextStyle::body, MenuBarColor::secondary);
    none->setObjectName("settings-devices-empty");
    rows->addWidget(none);
  }
  for (const auto& device : model.devices()) {
    auto* row = new QWidget;
    row->setObjectName("settings-device-row");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(tray::symbol(device.platform == "iPad" ? "ipad" : "iphone", MenuBarColor::accent));
    auto* names = new QVBoxLayout;
    QLabel* name = tray::label(tray::qt(device.displayName.empty() ? device.deviceID : device.displayName), TextStyle::body);
    name->setObjectName("settings-device-name");
    names->addWidget(name);
    names->addWidget(tray::label(tray::qt(MenuBarFormat::relative(device.lastSeenAt, now)), TextStyle::caption,
                                 MenuBarColor::secondary));
    line->addLayout(names);
    line->addStretch();
    QPushButton* disconnect = button(MenuBarText::disconnect, "settings-disconnect");
    // The device is copied into the handler. The question may stay open while the list changes,
    // and the answer must still apply to the device the user clicked.
    QObject::connect(disconnect, &QPushButton::clicked, this, [this, device] {
      MenuBarDeviceActions::confirmDisconnect(device, scene_.model(), *scene_.environment().dialogs, window());
    });
    line->addWidget(disconnect);
    rows->addWidget(row);
  }
  rows->addWidget(tray::label(tray::qt(MenuBarText::disconnectingRemovesAccess), TextStyle::caption, MenuBarColor::secondary, true));

  QPushButton* connect = button(MenuBarText::connectIPhoneMenu, "settings-connect");
  // Opens the same window as the popover's button, because the scene holds a single pairing
  // controller.
  QObject::connect(connect, &QPushButton::clicked, this, [this] { scene_.pairing().show(); });
  section(layout)->setLayout(trailing(connect));
  layout.addStretch();
}

// Draws the addresses, the update section when there is an updater, and the diagnostics. It reads
// only what the model already holds; the public address is looked up when the user presses the
// check button.
void MenuBarSettingsWindow::redrawAdvanced(QWidget& page) {
  QVBoxLayout& layout = pageLayout(page);
  MenuBarViewModel& model = scene_.model();
  MenuBarUpdater& updater = MenuBarUpdater::shared();

  auto* addresses = new QFormLayout(section(layout, tray::qt(MenuBarText::addresses)));
  // Remembers whether the loop met a public address. If it did not, a row with a check button
  // takes that place below.
  bool hasPublicRow = false;
  for (const auto& address : model.addresses()) {
    const bool isPublic = address.kind == MenuBarAddresses::AddressRow::Kind::publicIP;
    hasPublicRow = hasPublicRow || isPublic;
    QLabel* url = tray::label(tray::qt(address.url), TextStyle::caption);
    // Only the family changes; the point size is the caption's, so addresses line up without
    // standing out from the other small texts.
    url->setFont(QFont("monospace", url->font().pointSize()));
    // Lets the user mark an address with the mouse and copy it.
    url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    url->setObjectName("settings-address-row");
    addresses->addRow(tray::qt(isPublic ? MenuBarText::publicIP : MenuBarText::localNetwork), url);
  }
  if (!hasPublicRow) {
    auto* checkRow = new QHBoxLayout;
    QPushButton* check = button(MenuBarText::check, "settings-check-public-ip");
    QObject::connect(check, &QPushButton::clicked, this, [this, check] {
      // The check takes up to 5 s; the row is drawn anew with its outcome.
      check->setEnabled(false);
      // The button is changed before the model is called. A redraw set off by that call would
      // replace the button, and this pointer must not be used after that.
      check->setText(tray::qt(MenuBarText::checking));
      (void)scene_.model().checkPublicIPv4();
    });
    checkRow->addWidget(check);
    // The failure stands beside the button and not in its place, so the user can try again.
    if (model.publicIPv4Failed()) {
      QLabel* failed = tray::label(tray::qt(MenuBarText::unavailable), TextStyle::caption, MenuBarColor::orange);
      failed->setObjectName("settings-public-ip-failed");
      checkRow->addWidget(failed);
    }
    checkRow->addStretch();
    addresses->addRow(tray::qt(MenuBarText::publicIP), checkRow);
  }
  // The status may be absent, for example before a first answer, and is dereferenced only when it
  // is there. Without a text from the interpreter the row is left out.
  if (const auto away = model.status() ? MenuBarStatusInterpreter::awayFromHome(*model.status()) : std::nullopt) {
    QLabel* reach = tray::label(tray::qt(*away), TextStyle::caption, MenuBarColor::secondary, true);
    reach->setObjectName("settings-away-from-home");
    addresses->addRow(tray::qt(MenuBarText::awayFromHome), reach);
  }
  // Two values may be missing here, the status and the time inside it. Both are checked before the
  // line below reads through them.
  if (model.status() && model.status()->lastRequestAt) {
    QLabel* last = tray::label(tray::qt(MenuBarFormat::relative(*model.status()->lastRequestAt, scene_.environment().now())),
                               TextStyle::body);
    last->setObjectName("settings-last-request");
    addresses->addRow(tray::qt(MenuBarText::lastRequest), last);
  }

  if (updater.isAvailable()) {
    auto* updates = new QVBoxLayout(section(layout));
    auto* automatic = new QCheckBox(tray::qt(MenuBarText::checkForUpdatesAutomatically));
    // The setting lives in the updater and not in the model, so it is read from there at each
    // redraw and written straight back on a click.
    automatic->setChecked(updater.automaticallyChecksForUpdates());
    QObject::connect(automatic, &QCheckBox::clicked, this,
                     [&updater](bool enabled) { updater.setAutomaticallyChecksForUpdates(enabled); });
    updates->addWidget(automatic);
    QPushButton* check = button(MenuBarText::checkForUpdates, "settings-check-for-updates");
    // As of this redraw: a change inside the updater alone shows the next time the page is drawn.
    check->setEnabled(updater.canCheckForUpdates());
    QObject::connect(check, &QPushButton::clicked, this, [&updater] { updater.checkForUpdates(); });
    updates->addWidget(check);
  }

  auto* diagnostics = new QFormLayout(section(layout, tray::qt(MenuBarText::diagnostics)));
  // An unknown version is shown as a dash, so the row keeps its place.
  QLabel* version = tray::label(tray::qt(model.agentVersion().value_or("\u2014")), TextStyle::body);
  version->setObjectName("settings-version");
  diagnostics->addRow(tray::qt(MenuBarText::version), version);
  auto* actions = new QHBoxLayout;
  QPushButton* logs = button(MenuBarText::showLogs, "settings-show-logs");
  QObject::connect(logs, &QPushButton::clicked, this, [this] {
    scene_.model().showLogs();
  });
  actions->addWidget(logs);
  QPushButton* restart = button(MenuBarText::restartAgent, "settings-restart-agent");
  QObject::connect(restart, &QPushButton::clicked, this, [this] { (void)scene_.model().restartAgent(); });
  actions->addWidget(restart);
  actions->addStretch();
  // A layout added without a label spans both columns of the form, so the buttons start at its
  // left edge.
  diagnostics->addRow(actions);
  layout.addStretch();
}

}  // namespace kestrova
