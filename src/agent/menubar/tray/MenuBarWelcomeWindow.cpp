/*
 * Leads a new user through four steps (greeting, folders, background service, connecting a phone)
 * in one fixed-size view, and decides whether the window holding it should appear. The steps share
 * one content layout: a change of the model or of the step rebuilds the page from step_,
 * installError_ and the model, so nothing worth keeping may live in the drawn widgets. The primary
 * button moves forward, and entering a step starts its work: the agent's install on the third, the
 * pairing request on the fourth. Ending the flow from the footer stops pairing, records completion
 * and closes the window through a callback.
 */
#include "agent/menubar/tray/MenuBarWelcomeWindow.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "agent/common/SelectedRoots.h"
#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/tray/MenuBarQRCode.h"
#include "agent/menubar/tray/MenuBarScene.h"
#include "agent/menubar/tray/MenuBarSettingsWindow.h"
#include "agent/menubar/tray/MenuBarWidgets.h"

namespace kestrova {

using namespace std::chrono_literals;
using tray::TextStyle;

namespace {

// Steps are numbered from 0 to stepCount - 1. The button texts in redraw() and the switches on
// step_ follow the same numbering, so a step added here needs its place in each of them.
constexpr int stepCount = 4;

// The width of a step's content: the view less its 32-pixel margins.
constexpr int welcomeContentWidth = 620 - 2 * 32;

// A code drawn to fit `side` pixels less a white margin, without smoothing; nothing when the text
// cannot be drawn.
QLabel* codeImage(const std::string& text, int side, int margin, const char* objectName) {
  const QImage code = MenuBarQRCode::image(text, 8);
  // Callers must check for null before adding the result to a layout.
  if (code.isNull()) return nullptr;
  auto* image = new QLabel;
  image->setObjectName(objectName);
  image->setFixedSize(side, side);
  image->setAlignment(Qt::AlignCenter);
  image->setStyleSheet("background: white;");
  // The scaled code keeps its square shape and hard module edges, which a scanner needs. With a
  // side of 170 and a margin of 10 it fits 150 pixels, and the centred label's white background
  // supplies the border around it.
  image->setPixmap(QPixmap::fromImage(
      code.scaled(side - 2 * margin, side - 2 * margin, Qt::KeepAspectRatio, Qt::FastTransformation)));
  image->setProperty("payload", tray::qt(text));
  return image;
}

// A row of the folder step: symbol, name, spacer, mark, on a faint rounded background.
QWidget* folderRow(QWidget* row, const QString& name, bool shared) {
  row->setStyleSheet("background: rgba(128, 128, 128, 13); border-radius: 10px;");
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(10, 10, 10, 10);
  line->addWidget(tray::symbol("folder.fill", MenuBarColor::accent));
  // The 120 pixels held back leave room for the two symbols, the margins and the gaps: 556 - 120
  // gives the name at most 436 pixels before it is shortened.
  line->addWidget(tray::shortened(name, TextStyle::body, welcomeContentWidth - 120));
  line->addStretch();
  line->addWidget(shared ? tray::symbol("checkmark.circle.fill", MenuBarColor::accent)
                         : tray::symbol("circle", MenuBarColor::secondary));
  row->setProperty("shared", shared);
  return row;
}

// The comparison form of a root's or a folder's path.
std::string sameFolderKey(const std::string& path) { return standardizedFolderPath(path); }

// A wrapping label given exactly `width` and the height its text needs at that width, so that
// the layout can neither squeeze it nor guess its height from another width.
QLabel* fitted(QLabel* label, int width, Qt::Alignment alignment = Qt::AlignHCenter) {
  // Wrapping and width come before the measuring: the minimum height must be that of the wrapped
  // text, not of a single line.
  label->setWordWrap(true);
  label->setAlignment(alignment);
  label->setFixedWidth(width);
  label->setMinimumHeight(label->heightForWidth(width));
  return label;
}

}  // namespace

// Builds the parts that stay for the view's whole life: the empty page, the divider and the
// footer. Their contents come from redraw(), so content_, dots_, later_ and primary_ must all
// exist before the first call to it. With installsAgent false the third step is still drawn, but
// entering it neither installs the agent nor touches the login item.
MenuBarWelcomeView::MenuBarWelcomeView(MenuBarScene& scene, std::function<void()> close, bool installsAgent)
    : scene_(scene), close_(std::move(close)), installsAgent_(installsAgent) {
  setObjectName("welcome-view");
  setFixedSize(620, 520);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* page = new QWidget;
  page->setObjectName("welcome-step");
  content_ = new QVBoxLayout(page);
  content_->setContentsMargins(32, 32, 32, 32);
  // The stretch of 1 gives the page all the height that the divider and the footer leave over.
  layout->addWidget(page, 1);
  // The divider above the footer, sunken as the popover's: a plain frame line is drawn black.
  auto* line = new QFrame;
  line->setObjectName("welcome-divider");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(24, 14, 24, 14);
  // Set here: a nested layout takes its parent's spacing, which is 0 around the divider.
  footer->setSpacing(8);
  dots_ = new QHBoxLayout;
  dots_->setSpacing(6);
  footer->addLayout(dots_);
  footer->addStretch();
  later_ = new QPushButton(tray::qt(MenuBarText::later));
  later_->setObjectName("welcome-later");
  QObject::connect(later_, &QPushButton::clicked, this, [this] { finish(); });
  footer->addWidget(later_);
  primary_ = new QPushButton;
  primary_->setObjectName("welcome-primary");
  primary_->setDefault(true);
  QObject::connect(primary_, &QPushButton::clicked, this, [this] { advance(); });
  footer->addWidget(primary_);
  layout->addLayout(footer);
  // A default button answers Return by itself only inside a QDialog, and this view is a plain
  // widget, so the keys are bound here. The main Return key and the keypad's Enter are separate
  // keys in Qt.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    QObject::connect(shortcut, &QShortcut::activated, this, [this] {
      if (primary_->isEnabled()) primary_->click();
    });
  }

  // Following the model covers later changes; the direct call fills the page for the first time.
  tray::follow(scene_.model(), *this, [this] { redraw(); });
  redraw();
}

// Tells whether the flow must wait on this step. The folder step needs at least one shared folder
// and no addition under way; the greeting and the last step never hold the user back. The answer
// is applied in redraw(), so a change in what it reads shows after the next redraw.
bool MenuBarWelcomeView::primaryDisabled() const {
  const MenuBarViewModel& model = scene_.model();
  switch (step_) {
    case 1:
      return model.roots().empty() || model.isAddingFolder();
    case 2:
      // After a failed install only sharing that runs anyway lets the flow go on as if it worked;
      // "Later" is always there.
      return model.isInstallingAgent() || (installError_ && model.serviceSummary().phase != MenuBarViewModel::SharingPhase::running);
    default:
      return false;
  }
}

// The primary button's action. From the greeting, three clicks lead through steps 1, 2 and 3, and
// the fourth finds step_ at 3 and finishes.
void MenuBarWelcomeView::advance() {
  if (step_ >= stepCount - 1) {
    finish();
    return;
  }
  // The new page is drawn before its work starts, so the user sees the step at once; what the work
  // changes in the model arrives through later redraws.
  ++step_;
  redraw();
  enterStep();
}

// The common end for "Later" and for the last step's button. Putting the flow off therefore also
// counts as completing it, and shouldShow() will not offer it again where defaults are kept.
void MenuBarWelcomeView::finish() {
  scene_.model().cancelPairingPolling();
  if (const auto& defaults = scene_.environment().defaults) {
    defaults->setBool(MenuBarWelcomeWindowController::welcomeCompletedKey, true);
  }
  // Closing comes last, after the polling is cancelled and the key is stored.
  close_();
}

// Starts the work of the step just reached. It is called by advance() and not by redraw(), because
// a redraw happens on every model change and would start the install or the pairing request again.
// Steps 0 and 1 have nothing to start.
void MenuBarWelcomeView::enterStep() {
  MenuBarViewModel& model = scene_.model();
  if (step_ == 2 && installsAgent_) {
    if (model.agentServiceState() != AgentService::State::running) {
      // An agent that already runs skips the install and goes straight to the login item.
      installInBackground();
    } else {
      turnOnLoginItem();
    }
  } else if (step_ == 3) {
    (void)model.requestPairingPayload(1500ms);
  }
}

// Runs one install attempt, for the step's entry and for the retry button alike. The old error is
// dropped first, so that the page does not show an earlier failure during the new attempt.
void MenuBarWelcomeView::installInBackground() {
  installError_.reset();
  whenReady(*this, scene_.model().installAgent(), [this] {
    // The outcome is read from the model's notice once the install is done: an error notice means
    // failure, while no notice or a plain one counts as success.
    const auto& notice = scene_.model().notice();
    if (notice && notice->isError) {
      // The tray is not made a login item for a sharing service that did not start.
      installError_ = notice->message;
      // installError_ belongs to this view and not to the model, so setting it announces nothing:
      // without this call the error, the retry button and the disabled primary button might not
      // appear.
      redraw();
      return;
    }
    turnOnLoginItem();
  });
}

void MenuBarWelcomeView::turnOnLoginItem() {
  // The setting is written only when it is off, so an existing login item is left as it is.
  if (!scene_.model().launchAtLogin()) scene_.model().setLaunchAtLogin(true);
}

// Rebuilds the page and the dots from scratch and updates the lasting footer buttons in place. It
// relies on step_ staying between 0 and stepCount - 1.
void MenuBarWelcomeView::redraw() {
  tray::clear(*content_);
  content_->parentWidget()->setProperty("step", step_);
  switch (step_) {
    case 0:
      drawGreeting(*content_);
      break;
    case 1:
      drawFolders(*content_);
      break;
    case 2:
      drawBackground(*content_);
      break;
    default:
      drawConnect(*content_);
      break;
  }
  tray::clear(*dots_);
  for (int index = 0; index < stepCount; ++index) {
    dots_->addWidget(tray::dot(index == step_ ? MenuBarColor::accent : MenuBarColor::secondary));
  }
  // The last step has no "Later", since its primary button ends the flow in the same way.
  later_->setVisible(step_ < stepCount - 1);
  // Indexed by step_, so it needs one entry for each step, in step order.
  const MenuBarText primaryText[] = {MenuBarText::getStarted, MenuBarText::continueButton, MenuBarText::continueButton,
                                     MenuBarText::done};
  primary_->setText(tray::qt(primaryText[step_]));
  primary_->setEnabled(!primaryDisabled());
}

// The stretches above and below centre the group vertically. The spacing is left as it stands
// here, whereas the other steps each set their own on the shared layout.
void MenuBarWelcomeView::drawGreeting(QVBoxLayout& content) {
  content.addStretch();
  content.addWidget(tray::symbol("laptopcomputer.and.iphone", MenuBarColor::accent, 96), 0, Qt::AlignHCenter);
  content.addWidget(fitted(tray::label(tray::qt(MenuBarText::welcomeTitle), TextStyle::largeTitle), welcomeContentWidth),
                    0, Qt::AlignHCenter);
  QLabel* message = tray::label(tray::qt(MenuBarText::welcomeMessage), TextStyle::body, MenuBarColor::secondary);
  content.addWidget(fitted(message, 440), 0, Qt::AlignHCenter);
  content.addStretch();
}

// Lists the suggested folders first, as buttons that switch sharing on and off, then the shared
// folders that are not among them. If ~/Documents and ~/Pictures are suggested while ~/Pictures
// and /srv/media are shared, three rows appear: the first unmarked, the other two marked.
void MenuBarWelcomeView::drawFolders(QVBoxLayout& content) {
  MenuBarViewModel& model = scene_.model();
  content.setSpacing(14);
  content.addWidget(fitted(tray::label(tray::qt(MenuBarText::chooseFoldersToShare), TextStyle::title), welcomeContentWidth,
                           Qt::AlignLeft));
  content.addWidget(fitted(tray::label(tray::qt(MenuBarText::onlyPickedFoldersShared), TextStyle::body, MenuBarColor::secondary),
                           welcomeContentWidth, Qt::AlignLeft));

  // The list scrolls rather than push the button and the footer out of the window.
  auto* list = new QWidget;
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  const std::vector<std::filesystem::path> suggested = scene_.environment().suggestedFolders();
  std::vector<std::string> suggestedKeys;
  for (const auto& folder : suggested) {
    const std::string key = sameFolderKey(folder.string());
    suggestedKeys.push_back(key);
    bool shared = false;
    // Paths are compared by key, because the same folder can be spelled differently by the agent
    // and by the suggestions.
    for (const auto& root : model.roots()) shared = shared || sameFolderKey(root.path) == key;
    auto* row = new QPushButton;
    row->setObjectName("welcome-suggested-row");
    row->setFlat(true);
    // A push button takes its size from its own text, which is empty here, and not from the layout
    // placed inside it, so the row needs an explicit height.
    row->setMinimumHeight(40);
    row->setProperty("path", tray::qt(folder.string()));
    folderRow(row, tray::qt(folder.filename().string()), shared);
    // Rows are locked while a folder is being added, so a second change cannot be started from
    // here in the meantime.
    row->setEnabled(!model.isAddingFolder());
    // The folder, its key and its mark are captured by value, since the loop's variables are gone
    // by the time of a click. The root is looked up again because the model's list may have
    // changed since the row was drawn. The handler returns right after the removal and so does not
    // go on walking a list that may just have changed.
    QObject::connect(row, &QPushButton::clicked, this, [this, folder, key, shared] {
      MenuBarViewModel& current = scene_.model();
      if (shared) {
        for (const auto& root : current.roots()) {
          if (sameFolderKey(root.path) == key) {
            (void)current.removeFolder(root);
            return;
          }
        }
      }
      (void)current.addFolder(folder, std::nullopt, 2s, 5);
    });
    rows->addWidget(row);
  }
  for (const auto& root : model.roots()) {
    // Matched as the suggested rows match: the agent lists "/home/u/Documents/" for "~/Documents".
    const std::string key = sameFolderKey(root.path);
    if (std::find(suggestedKeys.begin(), suggestedKeys.end(), key) != suggestedKeys.end()) continue;
    // These rows are plain widgets without a click action: they show that the folder is shared but
    // cannot switch it off.
    auto* row = new QWidget;
    row->setObjectName("welcome-shared-row");
    rows->addWidget(folderRow(row, tray::qt(root.displayName), true));
  }
  // Keeps a short list at the top instead of spreading its rows over the full height.
  rows->addStretch();
  auto* scroller = new QScrollArea;
  scroller->setFrameShape(QFrame::NoFrame);
  // Lets the list take the scroller's width, which it needs as there is no horizontal scroll bar.
  scroller->setWidgetResizable(true);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidget(list);
  content.addWidget(scroller, 1);
  auto* other = new QPushButton(tray::qt(MenuBarText::otherFolder));
  other->setObjectName("welcome-other-folder");
  other->setEnabled(!model.isAddingFolder());
  QObject::connect(other, &QPushButton::clicked, this,
                   [this] { MenuBarFolderPicker::choose(scene_.model(), *scene_.environment().dialogs, window()); });
  content.addWidget(other, 0, Qt::AlignLeft);
}

// Shows one of three pictures: running, failed, or neither yet. An error kept from a failed
// install gives way as soon as sharing runs: the seal replaces the warning, and primaryDisabled()
// applies the same test, so the button is enabled again too.
void MenuBarWelcomeView::drawBackground(QVBoxLayout& content) {
  MenuBarViewModel& model = scene_.model();
  const AgentService::State state = model.agentServiceState();
  // Success is what runs: a start that failed never shows a success mark, whatever is enabled.
  const bool running = model.serviceSummary().phase == MenuBarViewModel::SharingPhase::running;
  const bool failed = installError_.has_value() && !running;
  const bool runs = running && !failed;
  content.setSpacing(18);
  content.addStretch();
  QLabel* symbol = runs     ? tray::symbol("checkmark.seal.fill", MenuBarColor::green, 64)
                   : failed ? tray::symbol("exclamationmark.triangle", MenuBarColor::orange, 64)
                            : tray::symbol("bolt.horizontal.circle", MenuBarColor::accent, 64);
  symbol->setObjectName("welcome-service-symbol");
  content.addWidget(symbol, 0, Qt::AlignHCenter);
  content.addWidget(fitted(tray::label(tray::qt(MenuBarText::keepSharingInBackground), TextStyle::title), welcomeContentWidth),
                    0, Qt::AlignHCenter);
  QLabel* explanation = tray::label(tray::qt(formatted(MenuBarText::runsQuietlyInMenuBar, {MenuBarBrand::name()})),
                                    TextStyle::body, MenuBarColor::secondary);
  content.addWidget(fitted(explanation, 460), 0, Qt::AlignHCenter);
  QLabel* serviceText = nullptr;
  if (runs) {
    serviceText = tray::label(tray::qt(MenuBarText::runningInBackground), TextStyle::body, MenuBarColor::green);
  } else if (state == AgentService::State::needsApproval) {
    serviceText = tray::label(tray::qt(MenuBarText::allowInSystemSettings), TextStyle::body, MenuBarColor::orange);
  }
  if (serviceText != nullptr) {
    serviceText->setObjectName("welcome-service-text");
    content.addWidget(fitted(serviceText, 460), 0, Qt::AlignHCenter);
  }
  // The note is shown only beside the success text.
  if (const auto note = model.serviceSummary().note; runs && note) {
    QLabel* how = tray::label(tray::qt(*note), TextStyle::callout, MenuBarColor::secondary);
    how->setObjectName("welcome-service-reason");
    content.addWidget(fitted(how, 460), 0, Qt::AlignHCenter);
  }
  if (state == AgentService::State::needsApproval) {
    auto* open = new QPushButton(tray::qt(MenuBarText::openLoginItems));
    QObject::connect(open, &QPushButton::clicked, this, [this] { scene_.model().system().openLoginItemSettings(); });
    content.addWidget(open, 0, Qt::AlignHCenter);
  }
  if (model.isInstallingAgent()) {
    auto* progress = new QProgressBar;
    // An empty range makes the bar a busy indicator, as the install reports no percentage here.
    progress->setRange(0, 0);
    content.addWidget(progress);
  }
  // The kept error takes precedence over the model's current notice, so one message is shown at
  // most, and neither while an install is under way.
  if (failed && !model.isInstallingAgent()) {
    // The failure stays, in the step's own words, until an attempt succeeds: the notice it came
    // from is replaced by later operations and cleared once the agent answers.
    QLabel* error = tray::label(tray::qt(*installError_), TextStyle::callout, MenuBarColor::red);
    error->setObjectName("welcome-error");
    content.addWidget(fitted(error, welcomeContentWidth), 0, Qt::AlignHCenter);
    auto* retry = new QPushButton(tray::qt(MenuBarText::startSharing));
    retry->setObjectName("welcome-retry");
    QObject::connect(retry, &QPushButton::clicked, this, [this] { installInBackground(); });
    content.addWidget(retry, 0, Qt::AlignHCenter);
  } else if (const auto& notice = model.notice(); notice && !model.isInstallingAgent()) {
    QLabel* line = tray::label(tray::qt(notice->message), TextStyle::callout,
                               notice->isError ? MenuBarColor::red : MenuBarColor::secondary);
    line->setObjectName(notice->isError ? "welcome-error" : "welcome-notice");
    content.addWidget(fitted(line, welcomeContentWidth), 0, Qt::AlignHCenter);
  }
  content.addStretch();
}

// Draws two columns: the code for getting the app, which does not depend on the model, and the
// pairing panel, which follows the pairing state.
void MenuBarWelcomeView::drawConnect(QVBoxLayout& content) {
  MenuBarViewModel& model = scene_.model();
  content.setSpacing(16);
  content.addWidget(fitted(tray::label(tray::qt(MenuBarText::connectYourIPhone), TextStyle::title), welcomeContentWidth),
                    0, Qt::AlignHCenter);
  auto* columns = new QHBoxLayout;
  columns->setSpacing(28);

  auto* store = new QVBoxLayout;
  store->setSpacing(10);
  store->addWidget(tray::label(tray::qt(MenuBarText::getTheApp), TextStyle::headline), 0, Qt::AlignHCenter);
  if (QLabel* code = codeImage(std::string(MenuBarBrand::iPhoneAppURL()), 170, 10, "welcome-store-qr")) {
    store->addWidget(code, 0, Qt::AlignHCenter);
  }
  QLabel* camera = tray::label(tray::qt(MenuBarText::scanWithCamera), TextStyle::caption, MenuBarColor::secondary);
  store->addWidget(fitted(camera, 190), 0, Qt::AlignHCenter);
  store->addStretch();
  columns->addLayout(store);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::VLine);
  divider->setFixedHeight(220);
  columns->addWidget(divider, 0, Qt::AlignTop);

  auto* pairing = new QVBoxLayout;
  pairing->setSpacing(10);
  pairing->addWidget(tray::label(tray::qt(MenuBarText::scanInTheApp), TextStyle::headline), 0, Qt::AlignHCenter);
  const MenuBarPairingState& state = model.pairing();
  std::string payload;
  // The state holds one alternative at a time, so at most one of these two lines sets the payload.
  if (const auto* ready = std::get_if<MenuBarPairingState::Ready>(&state.value)) payload = ready->payload;
  if (const auto* invite = std::get_if<MenuBarPairingState::Invite>(&state.value)) payload = invite->payload;
  auto* panel = new QWidget;
  // The fixed size keeps the column from shifting when the code, the progress bar and the messages
  // replace one another.
  panel->setFixedSize(190, 190);
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  // The cases in order: a payload is drawn as a code, a paired device is named, a failure shows
  // its message, and a state without any of these shows a busy bar. A code that cannot be drawn
  // leaves the panel empty.
  if (!payload.empty()) {
    if (QLabel* code = codeImage(payload, 190, 10, "welcome-pairing-qr")) panelLayout->addWidget(code);
  } else if (const auto* paired = std::get_if<MenuBarPairingState::Paired>(&state.value)) {
    panelLayout->addStretch();
    panelLayout->addWidget(tray::symbol("checkmark.circle.fill", MenuBarColor::green, 56), 0, Qt::AlignHCenter);
    QLabel* connected = tray::label(tray::qt(formatted(MenuBarText::connectedDevice, {paired->deviceName})),
                                    TextStyle::headline);
    connected->setObjectName("welcome-connected");
    panelLayout->addWidget(fitted(connected, 190));
    panelLayout->addStretch();
  } else if (const auto* failed = std::get_if<MenuBarPairingState::Failed>(&state.value)) {
    QLabel* message = tray::label(tray::qt(failed->message), TextStyle::caption, MenuBarColor::orange);
    panelLayout->addWidget(fitted(message, 190, Qt::AlignCenter));
  } else if (!std::holds_alternative<MenuBarPairingState::Ready>(state.value) &&
             !std::holds_alternative<MenuBarPairingState::Invite>(state.value)) {
    auto* progress = new QProgressBar;
    progress->setRange(0, 0);
    panelLayout->addWidget(progress, 0, Qt::AlignVCenter);
  }
  pairing->addWidget(panel, 0, Qt::AlignHCenter);
  QLabel* scan = tray::label(tray::qt(formatted(MenuBarText::openAppAndScan, {MenuBarBrand::name()})), TextStyle::caption,
                             MenuBarColor::secondary);
  pairing->addWidget(fitted(scan, 190), 0, Qt::AlignHCenter);
  pairing->addStretch();
  columns->addLayout(pairing);
  content.addLayout(columns);
  content.addStretch();
}

MenuBarWelcomeWindowController::MenuBarWelcomeWindowController(MenuBarScene& scene) : scene_(scene) {}

// The window has no parent, so it is deleted here; the view goes with it as its child. Deleting
// null is harmless when show() was never called.
MenuBarWelcomeWindowController::~MenuBarWelcomeWindowController() { delete window_; }

// Decides from three signs, in this order: the stored completion key, the service's state and an
// older launch agent's file. Without defaults the other two decide. A service that still needs
// approval is not among the states that rule the flow out, so it can appear then.
bool MenuBarWelcomeWindowController::shouldShow(MenuBarScene& scene) {
  const auto& environment = scene.environment();
  if (environment.defaults && environment.defaults->boolValue(welcomeCompletedKey)) return false;
  // A service set up before, running or not, means the flow was gone through.
  const AgentService::State service = scene.model().agentServiceState();
  if (service == AgentService::State::running || service == AgentService::State::stopped ||
      service == AgentService::State::failed) {
    return false;
  }
  std::error_code ignored;
  // With the error code passed, a path that cannot be checked counts as missing instead of
  // throwing, and the flow is then shown.
  return !std::filesystem::exists(environment.setupPaths().legacyLaunchAgentPlist(), ignored);
}

// Builds the window on the first call; while it exists, later calls only show it again and bring
// it to the front. Closing merely hides it, so the view keeps the step it was left on.
void MenuBarWelcomeWindowController::show() {
  if (!window_) {
    window_ = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window_->setObjectName("welcome-window");
    window_->setWindowTitle(tray::qt(MenuBarBrand::name()));
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* target = window_;
    // The callback holds the window's plain pointer, which stays valid as long as the view can
    // call it, because the window owns the view.
    view_ = new MenuBarWelcomeView(scene_, [target] { target->close(); });
    layout->addWidget(view_);
    // The size must be settled before the centring below, which uses the window's own centre. On
    // an available area of 1920 × 1080 at the origin, the 620 × 520 window goes to (959 - 309, 539
    // - 259) = (650, 280).
    window_->adjustSize();
    if (const QScreen* screen = QApplication::primaryScreen()) {
      window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    (void)scene_.model().refresh();
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace kestrova
