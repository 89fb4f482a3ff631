#include "agent/menubar/tray/MenuBarQRCode.h"

#include <gtest/gtest.h>

#include <QImage>

#include "agent/menubar/tray/TrayTestSupport.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {
namespace menu_bar_qr_code_test {

// The symbol's side in modules, from an image made with module size 8: a valid QR version has
// 17 + 4·version modules a side.
int modulesOf(const QImage& image) { return image.width() / 8 - 8; }

TEST(MenuBarQRCode, ReaderGetsBackTheExactBytes) {
  TemporaryFolder folder;
  const std::string payloads[] = {
      "kestrova://pair?v=1",
      "Grüße aus Köln — ファイル ✓",  // multi-byte UTF-8 must travel as its bytes
      std::string(600, 'x') + "/end",  // needs a large version
  };
  for (const auto& payload : payloads) {
    const QImage image = MenuBarQRCode::image(payload, 8);
    ASSERT_FALSE(image.isNull()) << payload;
    EXPECT_EQ(decodeWithZbar(image, folder.path()), payload);
  }
}

TEST(MenuBarQRCode, SideIsModulesPlusQuietZoneTimesModuleSize) {
  for (const std::string payload : {"a", "kestrova pairing payload of moderate length, version one"}) {
    const QImage image = MenuBarQRCode::image(payload, 8);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), image.height());
    EXPECT_EQ(image.width() % 8, 0);
    const int modules = modulesOf(image);
    EXPECT_GE(modules, 21);
    EXPECT_EQ((modules - 17) % 4, 0) << modules;
    // The quiet zone is white and each module is a sharp square of 8 pixels: the corner finder's
    // first module starts exactly at pixel 32 and is uniformly black.
    EXPECT_EQ(qGray(image.pixel(31, 31)), 255);
    for (int y = 32; y < 40; ++y) {
      for (int x = 32; x < 40; ++x) ASSERT_EQ(qGray(image.pixel(x, y)), 0) << x << "," << y;
    }
    EXPECT_EQ(MenuBarQRCode::image(payload, 8).size(), image.size());
    EXPECT_EQ(MenuBarQRCode::image(payload, 3).width(), (modules + 8) * 3);
  }
}

TEST(MenuBarQRCode, NothingToDrawGivesNoImage) {
  EXPECT_TRUE(MenuBarQRCode::image("", 8).isNull());
  EXPECT_TRUE(MenuBarQRCode::image("x", 0).isNull());
  EXPECT_TRUE(MenuBarQRCode::image(std::string(8000, 'x'), 8).isNull());  // beyond version 40
}

}  // namespace menu_bar_qr_code_test
}  // namespace kestrova::testing
