#include "agent/menubar/tray/MenuBarQRCode.h"

#include <qrencode.h>

#include <QImage>
#include <memory>

namespace kestrova {

namespace {
constexpr int quietZoneModules = 4;
}

QImage MenuBarQRCode::image(std::string_view text, int moduleSize) {
  if (text.empty() || moduleSize < 1) return QImage();
  // Version 0 lets the encoder choose the smallest symbol that holds the bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return QImage();

  const int modules = code->width;
  const int side = (modules + 2 * quietZoneModules) * moduleSize;
  // One byte a pixel, drawn module by module: no scaling step, so no smoothing can creep in.
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int row = 0; row < modules; ++row) {
    for (int column = 0; column < modules; ++column) {
      // Bit 0 of each byte is the module's colour; the other bits describe its role in the symbol.
      if ((code->data[row * modules + column] & 1) == 0) continue;
      const int top = (row + quietZoneModules) * moduleSize;
      const int left = (column + quietZoneModules) * moduleSize;
      for (int y = top; y < top + moduleSize; ++y) {
        uchar* line = image.scanLine(y);
        std::fill(line + left, line + left + moduleSize, uchar{0});
      }
    }
  }
  return image;
}

}  // namespace kestrova
