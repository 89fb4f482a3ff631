/*
 * Runs the pairing window against scripted agent replies and checks the labels, buttons and QR
 * picture it shows for each pairing state. A test sets callbacks on api_, calls show() on the
 * controller and spins until the model's pairing variant or the window's widgets reach the
 * expected state, then reads widgets by object name. The sleeper's gate parks the following of an
 * invitation in its pause, and log_ counts recorded calls, which is how opening, closing and
 * reopening are told apart.
 */
#include "agent/menubar/tray/MenuBarPairingWindow.h"

#include <QClipboard>
#include <QPushButton>
#include <QTest>

#include "agent/menubar/tray/MenuBarDates.h"
#include "agent/menubar/tray/TrayFixture.h"

namespace kestrova::testing {
namespace menu_bar_pairing_window_test {

using Pairing = MenuBarPairingState;
using InviteState = AgentPairingInviteStatus::State;

class MenuBarPairingWindowTest : public TrayTest {
 protected:
  static AgentPairingIssuedInvitation invitation(std::string inviteID) {
    AgentPairingIssuedInvitation issued;
    issued.inviteID = inviteID;
    issued.type = "kestrova-pairing-v2";
    issued.payload = "kestrova-pairing-v2:" + inviteID;
    issued.expiresAt = dates::fromWholeSeconds(1'800'000'600);
    return issued;
  }

  MenuBarPairingWindowController& controller() { return scene().pairing(); }
  QWidget& window() { return *controller().window(); }
  QPushButton* newCode() { return find<QPushButton>(window(), "pairing-new-code"); }
  QPushButton* copyCode() { return find<QPushButton>(window(), "pairing-copy-code"); }
  template <class Case>
  bool reaches() {
    return spin([&] { return std::holds_alternative<Case>(model().pairing().value); });
  }
};

TEST_F(MenuBarPairingWindowTest, InvitationShowsItsCodeAndExpiryAndClosingStopsFollowingIt) {
  sleeper_->gate();  // the invitation stays followed, parked in its pause
  api_->invite_ = [](const std::vector<std::string>&) { return invitation("inv"); };
  api_->inviteStatus_ = [](const std::string& id) {
    return AgentPairingInviteStatus{id, InviteState::pending, std::nullopt, 0, std::nullopt, std::nullopt};
  };
  controller().show();
  ASSERT_TRUE(reaches<Pairing::Invite>());
  // Waits until the following has entered its pause, so that the close below meets a parked
  // follower instead of racing with its start.
  ASSERT_TRUE(spin([&] { return sleeper_->started() == 1; }));

  auto* code = find<QLabel>(window(), "pairing-qr-code");
  ASSERT_NE(code, nullptr);
  // The label carries the encoded text as a property, so the test can compare it without decoding
  // the picture.
  EXPECT_EQ(code->property("payload").toString(), "kestrova-pairing-v2:inv");
  // The code fills the square less its margin, whatever its module count.
  EXPECT_EQ(code->pixmap().width(), 216);
  auto* waiting = find<QLabel>(window(), "pairing-waiting");
  EXPECT_TRUE(waiting->isVisibleTo(&window()));
  EXPECT_EQ(text(waiting), "Waiting for the iPhone… The code works once and expires at " +
                               MenuBarDates::shortTime(dates::fromWholeSeconds(1'800'000'600)) + ".");
  EXPECT_TRUE(newCode()->isEnabled());
  EXPECT_TRUE(copyCode()->isEnabled());

  // Another text goes onto the clipboard first, so the check after the click cannot pass on
  // something left there earlier.
  QApplication::clipboard()->setText("something else");
  copyCode()->click();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "kestrova-pairing-v2:inv");

  QWidget* first = &window();
  window().close();
  EXPECT_TRUE(spin([&] { return log_.count("stop requested") == 1; }));
  EXPECT_FALSE(window().isVisible());

  controller().show();  // the same window again, and a new code
  EXPECT_EQ(&window(), first);
  EXPECT_TRUE(window().isVisible());
  // The log counts from the start of the test: one request from the first show() and one from this
  // one make 2.
  EXPECT_TRUE(spin([&] { return log_.count("invite[]") == 2; }));
  // Escape closes it as the close button does, wherever the focus is in it.
  ASSERT_TRUE(spin([&] { return sleeper_->started() == 2; }));
  // The key goes to a child button rather than to the window, which proves that Escape works from
  // inside it.
  QTest::keyClick(newCode(), Qt::Key_Escape);
  EXPECT_FALSE(window().isVisible());
  EXPECT_TRUE(spin([&] { return log_.count("stop requested") == 2; }));
}

TEST_F(MenuBarPairingWindowTest, EachOtherStateHasItsContentAndButtons) {
  struct Row {
    std::function<AgentPairingIssuedInvitation(const std::vector<std::string>&)> invite;
    std::function<std::string()> payload;
    const char* content;  // the object name of what fills the square
    std::string contentText;
    bool copyEnabled;
  };
  // Builds a callback that throws its own copy of the error. The inner lambda needs its declared
  // return type: with only a throw in its body it would deduce void and not fit Row::invite.
  auto refuse = [](MenuBarAgentError error) {
    return [error](const std::vector<std::string>&) -> AgentPairingIssuedInvitation { throw error; };
  };
  const Row rows[] = {
      {refuse(MenuBarAgentError::of(MenuBarAgentError::Case::unreachable)), nullptr, "pairing-error",
       "The agent is not responding.", false},
      // An older agent's pairing text, shown without expiry; an empty one cannot be drawn.
      {refuse(MenuBarAgentError::of(MenuBarAgentError::Case::notSupported)), [] { return std::string("legacy"); },
       "pairing-qr-code", "", true},
      {refuse(MenuBarAgentError::of(MenuBarAgentError::Case::notSupported)), [] { return std::string(); },
       "pairing-qr-failed", "Could not draw the QR code.", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content);
    api_->script([&](ScriptedAgentAPI& api) {
      api.invite_ = row.invite;
      api.payload_ = row.payload;
    });
    controller().show();
    ASSERT_TRUE(spin([&] {
      return !std::holds_alternative<Pairing::Loading>(model().pairing().value) &&
             find(window(), row.content) != nullptr;
    }));
    // An empty contentText skips the comparison: the legacy row's label holds a picture, not
    // words.
    if (!row.contentText.empty()) {
      EXPECT_EQ(text(find<QLabel>(window(), row.content)), row.contentText);
    }
    EXPECT_FALSE(find(window(), "pairing-waiting")->isVisibleTo(&window()));
    EXPECT_TRUE(newCode()->isEnabled());
    EXPECT_EQ(copyCode()->isEnabled(), row.copyEnabled);
  }
}

TEST_F(MenuBarPairingWindowTest, LoadingDisablesBothButtonsAndPairedNamesThePhone) {
  // The promise holds the invite call back so that Loading lasts long enough to inspect. The
  // future is shared because std::function needs a copyable lambda. If an ASSERT returns early,
  // letGo's destructor makes the shared state ready, so gate.wait() still ends.
  std::promise<void> letGo;
  auto gate = letGo.get_future().share();
  api_->invite_ = [gate](const std::vector<std::string>&) {
    gate.wait();
    return invitation("inv");
  };
  api_->inviteStatus_ = [](const std::string& id) {
    return AgentPairingInviteStatus{id, InviteState::paired, std::nullopt, 0, "phone-9", "Ada's iPhone"};
  };
  controller().show();
  ASSERT_TRUE(reaches<Pairing::Loading>());
  EXPECT_NE(find(window(), "pairing-progress"), nullptr);
  EXPECT_FALSE(newCode()->isEnabled());
  EXPECT_FALSE(copyCode()->isEnabled());
  letGo.set_value();
  ASSERT_TRUE(reaches<Pairing::Paired>());
  EXPECT_EQ(text(find<QLabel>(window(), "pairing-connected")), "Connected: Ada's iPhone");
  EXPECT_TRUE(newCode()->isEnabled());
  // Once paired there is no code left to copy, though a new one can be asked for.
  EXPECT_FALSE(copyCode()->isEnabled());
}

}  // namespace menu_bar_pairing_window_test
}  // namespace kestrova::testing
