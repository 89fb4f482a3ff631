#pragma once

#include <string_view>

class QImage;

namespace kestrova {

// A text as a QR code image for the pairing window and the welcome flow: the text's UTF-8 bytes in
// 8-bit mode at error-correction level M, each module a square of `moduleSize` pixels, black on
// white, inside a white quiet zone four modules wide. The side is therefore (modules + 8) ×
// moduleSize. Every call encodes afresh; nothing is cached.
struct MenuBarQRCode {
  // A null image when the text is empty (the encoder is not asked), when the encoder refuses the
  // text (too long for any version) or when moduleSize is below 1.
  static QImage image(std::string_view text, int moduleSize = 8);
};

}  // namespace kestrova
