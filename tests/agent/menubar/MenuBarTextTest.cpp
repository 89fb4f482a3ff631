#include <gtest/gtest.h>

#include <set>

#include "agent/menubar/MenuBarBrand.h"
#include "agent/menubar/MenuBarText.h"

namespace kestrova {
namespace menu_bar_text_test {

MenuBarText tag(std::size_t number) { return static_cast<MenuBarText>(number); }

TEST(MenuBarText, TagsNameTheirEnglishTexts) {
  EXPECT_EQ(rawValue(tag(0)), "Running");
  EXPECT_EQ(rawValue(tag(44)), "Could not add the folder: %@");
  EXPECT_EQ(rawValue(tag(107)), "Diagnostics");
  EXPECT_EQ(rawValue(tag(108)), "Away from home");
  EXPECT_EQ(menuBarTextCount, 112u);
  EXPECT_THROW(rawValue(tag(112)), std::out_of_range);

  // Each text is its own key: no two tags share one, and none is empty.
  std::set<std::string_view> distinct;
  for (std::size_t number = 0; number < menuBarTextCount; ++number) {
    EXPECT_FALSE(rawValue(tag(number)).empty()) << number;
    distinct.insert(rawValue(tag(number)));
  }
  EXPECT_EQ(distinct.size(), menuBarTextCount);
}

TEST(MenuBarText, TypographicCharactersArePartOfTheTexts) {
  EXPECT_EQ(rawValue(MenuBarText::checking), "Checking\u2026");
  EXPECT_EQ(rawValue(MenuBarText::addedFolder), "Added \u201C%@\u201D.");
  EXPECT_EQ(rawValue(MenuBarText::allowInSystemSettings), "Allow it in System Settings \u203A General \u203A Login Items.");
  EXPECT_EQ(rawValue(MenuBarText::allowInLoginItems), "Allow Kestrova in System Settings > General > Login Items.");
  EXPECT_EQ(rawValue(MenuBarText::couldNotStartSharing), "Couldn't start sharing: %@");
  EXPECT_EQ(rawValue(tag(99)).substr(0, 33), "%@ runs quietly in the menu bar a");
}

TEST(MenuBarText, ArgumentsFillThePlaceholdersInOrder) {
  struct Case {
    MenuBarText text;
    std::vector<MenuBarTextArgument> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {tag(44), {std::string("disk full")}, "Could not add the folder: disk full"},
      {tag(14), {}, "Serving %@ items."},  // nothing formatted without arguments
      {tag(10), {std::int64_t{500}}, "The agent sent an unexpected response (500)."},
      {tag(10), {std::int64_t{-1}}, "The agent sent an unexpected response (-1)."},
      {tag(42), {std::string("Photos")}, "Added \u201CPhotos\u201D."},
      // An argument is never read as a placeholder itself.
      {tag(44), {std::string("%@ and %lld")}, "Could not add the folder: %@ and %lld"},
      // A count handed over as an integer for "%@" is written in decimal.
      {tag(18), {std::int64_t{1200}}, "1200 items"},
      // Missing arguments leave their placeholder; surplus ones are dropped.
      {tag(44), {std::string("a"), std::string("b")}, "Could not add the folder: a"},
      {tag(0), {std::string("x")}, "Running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted(c.text, c.arguments), c.expected) << rawValue(c.text);
  }
}

TEST(MenuBarText, ThisDesktopSaysComputerAndCountsInTheSingularToo) {
  // Every text as shown here: none names the original platform, except the two about approving a
  // login item, which systemd never asks for.
  for (std::size_t number = 0; number < menuBarTextCount; ++number) {
    const MenuBarText text = tag(number);
    if (text == MenuBarText::allowInLoginItems || text == MenuBarText::allowInSystemSettings) continue;
    const std::string shown(localized(text));
    EXPECT_EQ(shown.find("Mac"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("menu bar"), std::string::npos) << shown;
  }
  EXPECT_EQ(rawValue(MenuBarText::welcomeTitle), "Your Mac, in your pocket");  // the key stays
  EXPECT_EQ(formatted(MenuBarText::stoppedSharingFolder, {std::string("Music")}),
            "Stopped sharing \u201CMusic\u201D. Nothing on your computer was deleted.");

  struct Case {
    MenuBarText text;
    std::int64_t count;
    std::string expected;
  };
  const Case cases[] = {
      {MenuBarText::servingItems, 1, "Serving 1 item."},   {MenuBarText::servingItems, 0, "Serving 0 items."},
      {MenuBarText::servingItems, 1200, "Serving 1,200 items."}, {MenuBarText::itemCount, 1, "1 item"},
      {MenuBarText::itemCount, 2, "2 items"},              {MenuBarText::totalItems, 1, "Total: 1 item"},
  };
  for (const auto& c : cases) EXPECT_EQ(counted(c.text, c.count), c.expected);
}

TEST(MenuBarBrand, NameFallsBackUnlessADisplayNameWasBuiltIn) {
  struct Case {
    std::optional<std::string_view> displayName;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "Darrowin"},
      {"", "Darrowin"},
      {" \t\n", "Darrowin"},
      {"$(PRODUCT_NAME)", "Darrowin"},  // a build setting left unexpanded
      {"Kestrova", "Kestrova"},
      {" Kestrova Home\n", "Kestrova Home"},
  };
  for (const auto& c : cases) EXPECT_EQ(MenuBarBrand::nameFor(c.displayName), c.expected) << c.expected;

  // The build names the tray Kestrova unless told otherwise, and sets no build.
  EXPECT_EQ(MenuBarBrand::name(), "Kestrova");
  EXPECT_EQ(MenuBarBrand::applicationBuild(), std::nullopt);
  EXPECT_TRUE(MenuBarBrand::iPhoneAppURL().starts_with("https://"));
}

}  // namespace menu_bar_text_test
}  // namespace kestrova
